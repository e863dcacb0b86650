// Starting an instance from a document text, for the engine tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "engine/engine.h"

namespace orv::engine {

// The running instance, or nullptr (with a test failure) when the document
// does not load or the instance does not start.
inline std::unique_ptr<Instance> StartInstance(const std::string& doc) {
  auto cfg = LoadConfig(doc);
  EXPECT_TRUE(cfg) << cfg.error().message();
  if (!cfg) return nullptr;
  auto inst = Instance::Create(*cfg);
  EXPECT_TRUE(inst) << inst.error().message();
  if (!inst) return nullptr;
  Error started = (*inst)->Start();
  EXPECT_FALSE(started) << started.message();
  if (started) return nullptr;
  return std::move(*inst);
}

// A context that bounds one call of a test.
inline Context Shortly() { return Context::Background().WithTimeout(std::chrono::seconds(8)); }

}  // namespace orv::engine
