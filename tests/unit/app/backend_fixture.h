// The stand-in backend with two bases, started once per test suite and reset
// before each test, plus a private data folder and the requests it logged.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/backend/api.h"
#include "app/store/store.h"
#include "app_test_env.h"
#include "support/devbackend_process.h"

namespace orv::app::testing {

class BackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto be = testsupport::DevbackendProcess::Start({"--bases", "2"});
    ASSERT_TRUE(be.ok()) << be.error().message();
    be_ = std::move(*be).release();
  }
  static void TearDownTestSuite() {
    delete be_;
    be_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(be_, nullptr);
    Error e = be_->Reset();
    ASSERT_FALSE(e) << e.message() << "\n" << be_->LogText();
  }

  std::shared_ptr<Store> OpenTestStore(const StoreOptions& o = {}) {
    auto s = OpenStore(o);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? *s : nullptr;
  }

  // The stand-in's bases, by index, as a base list.
  static ApiOptions Options(const std::vector<int>& bases) {
    ApiOptions o = DefaultApiOptions();
    o.bases.clear();
    for (int i : bases) o.bases += (o.bases.empty() ? "" : ",") + be_->base_urls().at(i);
    o.extra_ca_file = be_->ca_file();
    return o;
  }
  static const std::string& Base(int i) { return be_->base_urls().at(i); }

  // What the bases received since the last reset.
  static std::vector<nlohmann::json> Logged(const std::string& path = "") {
    auto r = be_->Requests(0);
    EXPECT_TRUE(r.ok());
    std::vector<nlohmann::json> out;
    if (!r.ok()) return out;
    for (const auto& e : (*r)["requests"]) {
      if (path.empty() || e["path"] == path) out.push_back(e);
    }
    return out;
  }

  static void Fault(const nlohmann::json& f) {
    Error e = be_->AddFault(f);
    ASSERT_FALSE(e) << f.dump() << ": " << e.message() << "\n" << be_->LogText();
  }

  AppDirs dirs_;
  static inline testsupport::DevbackendProcess* be_ = nullptr;
};

}  // namespace orv::app::testing
