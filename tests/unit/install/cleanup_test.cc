// cleanupSystem / removeNetworkProfiles over the fake profile store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_profile_store.h"
#include "log_capture.h"
#include "service/install/system_cleanup.h"

using namespace orv;
using ::testing::ElementsAre;
using test::ProfileKey;
using test::SignatureKey;

namespace {

TEST(AdapterNameRule, ExactNameOrNameAndSpace) {
  const std::pair<const char*, bool> cases[] = {
      {"Orvanta", true},      {"Orvanta 2", true},   {"Orvanta 3 (old)", true},
      {"Orvanta2", false},    {"orvanta", false},    {"My Orvanta", false},
      {"Orvanta\t2", false},  {"Orvant", false},     {"", false},
  };
  for (const auto& [value, belongs] : cases) {
    EXPECT_EQ(service::belongsToAdapter(value, "Orvanta"), belongs) << value;
  }
}

TEST(RemoveNetworkProfiles, DeletesTheAdaptersProfilesAndTheirSignatures) {
  test::FakeProfileStore store;
  store.Profile("{a1}", "Orvanta");
  store.Profile("{A2}", "Orvanta 2");
  store.Profile("{B1}", "Orvanta2");
  store.Profile("{B2}", "orvanta");
  store.Profile("{B3}", "My Orvanta");
  store.Profile("{B4}", "Home Wi-Fi");
  // Points at a deleted profile, spelled in other case.
  store.Signature("Unmanaged", "S1", "{A1}", "something else");
  // Its profile stays, but its description names the adapter.
  store.Signature("Managed", "S2", "{B4}", "Orvanta 3");
  store.Signature("Managed", "S3", "{B4}", "Home Wi-Fi");
  store.Signature("Unmanaged", "S4", "{B1}", "Orvanta2");

  auto removal = service::removeNetworkProfiles(store, "Orvanta");
  EXPECT_FALSE(removal.error);
  EXPECT_EQ(removal.deleted, 2);
  EXPECT_THAT(store.deleted, ElementsAre(ProfileKey("{A2}"), ProfileKey("{a1}"), SignatureKey("Unmanaged", "S1"),
                                         SignatureKey("Managed", "S2")));
}

TEST(RemoveNetworkProfiles, ProfileDeletionFailureStopsWithTheCountSoFar) {
  test::FakeProfileStore store;
  store.Profile("{1}", "Orvanta");
  store.Profile("{2}", "Orvanta 2");
  store.Profile("{3}", "Orvanta 3");
  store.Signature("Unmanaged", "S1", "{1}", "");
  store.undeletable.insert(ProfileKey("{2}"));

  auto removal = service::removeNetworkProfiles(store, "Orvanta");
  EXPECT_EQ(removal.deleted, 1);
  ASSERT_TRUE(removal.error);
  EXPECT_EQ(removal.error.message(), "Access is denied.");
  EXPECT_TRUE(store.Has(ProfileKey("{3}")));
  EXPECT_TRUE(store.Has(SignatureKey("Unmanaged", "S1")));  // signatures are not reached
}

TEST(RemoveNetworkProfiles, SignatureDeletionFailureIsIgnored) {
  test::FakeProfileStore store;
  store.Profile("{1}", "Orvanta");
  store.Signature("Managed", "S1", "{1}", "");
  store.Signature("Managed", "S2", "", "Orvanta");
  store.undeletable.insert(SignatureKey("Managed", "S1"));

  auto removal = service::removeNetworkProfiles(store, "Orvanta");
  EXPECT_FALSE(removal.error);
  EXPECT_EQ(removal.deleted, 1);
  EXPECT_FALSE(store.Has(SignatureKey("Managed", "S2")));
}

TEST(CleanupSystem, DriverFailureStillRemovesTheRecords) {
  test::LogCapture log;
  test::FakeProfileStore store;
  store.Profile("{1}", "Orvanta");
  store.driver_error = Error::New("wintun.dll not found");

  service::cleanupSystem(store);
  EXPECT_FALSE(store.Has(ProfileKey("{1}")));
  EXPECT_THAT(log.lines(), ElementsAre("删除 Wintun 驱动：wintun.dll not found", "已删除 1 条网络记录"));
}

TEST(CleanupSystem, RecordFailureIsLogged) {
  test::LogCapture log;
  test::FakeProfileStore store;
  store.Profile("{1}", "Orvanta");
  store.undeletable.insert(ProfileKey("{1}"));

  service::cleanupSystem(store);
  EXPECT_THAT(log.lines(), ElementsAre("已删除 Wintun 驱动", "删除网络记录：Access is denied."));
}

}  // namespace
