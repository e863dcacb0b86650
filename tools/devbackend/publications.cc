/*
 * Holds the currently published remote values and the current release, each replaced as a whole
 * under one mutex. Publishing does its slow or fallible work, signing and hashing, on local
 * variables first, so a refused request leaves the earlier publication in place. Installer content
 * is computed from a seed and a position, which lets the announced hash be worked out without
 * storing the file. Readers get copies, with release URLs filled in for each request.
 */
#include "publications.h"

#include <algorithm>
#include <vector>

namespace orv::devbackend {
namespace {

// 400 MiB, or 419430400 bytes. It also bounds the hashing done while a release is being published.
constexpr std::int64_t kMaxInstallerBytes = 400LL << 20;

std::uint64_t SplitMix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// Works in 64 KiB pieces, the last one shorter: 70000 bytes are hashed as 65536 and then 4464.
// Size 0 skips the loop and gives the hash of no data.
std::string HashInstaller(std::uint64_t seed, std::int64_t size) {
  Sha256Stream sha;
  std::vector<char> buf(1 << 16);
  for (std::int64_t off = 0; off < size; off += static_cast<std::int64_t>(buf.size())) {
    std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(buf.size(), size - off));
    InstallerBytes(seed, static_cast<std::uint64_t>(off), buf.data(), n);
    sha.Update(std::string_view(buf.data(), n));
  }
  return sha.FinishHex();
}

}  // namespace

// Each byte depends on its absolute position, so a range read in pieces equals the same range read
// at once. Position 19 lies in word 2 (19 / 8) at byte 3, so that word's mix is shifted right by
// 24 bits. The first two bytes are the "MZ" mark of a Windows executable.
void InstallerBytes(std::uint64_t seed, std::uint64_t offset, char* out, std::size_t len) {
  for (std::size_t i = 0; i < len; ++i) {
    std::uint64_t pos = offset + i;
    if (pos == 0) {
      out[i] = 'M';
    } else if (pos == 1) {
      out[i] = 'Z';
    } else {
      out[i] = static_cast<char>(SplitMix(seed ^ (pos / 8)) >> ((pos % 8) * 8));
    }
  }
}

Json DefaultRemoteValues() {
  return Json{{"version", 1},
              {"notice", nullptr},
              {"flags", Json::object()},
              {"texts", Json::object()},
              {"supportEmail", "support@orvanta.example"}};
}

// The payload is kept as text, not as JSON, because the signature covers its exact bytes. When
// both members are present, "values" wins.
Error Publications::PublishValues(const Json& request) {
  std::string payload;
  if (request.contains("values")) {
    payload = request["values"].dump();
  } else if (request.contains("payload") && request["payload"].is_string()) {
    payload = request["payload"].get<std::string>();
  } else {
    return Error::New("want \"values\" (an object) or \"payload\" (text)");
  }
  std::string sig;
  if (request.contains("sig") && request["sig"].is_string()) {
    sig = request["sig"].get<std::string>();
  } else {
    Result<std::string> s = key_.SignBase64(payload);
    if (!s) return s.error();
    sig = *s;
  }
  std::lock_guard lock(mu_);
  signed_ = Json{{"payload", payload}, {"sig", sig}};
  return {};
}

void Publications::UnpublishValues() {
  std::lock_guard lock(mu_);
  signed_.reset();
}

std::optional<Json> Publications::SignedConfig() {
  std::lock_guard lock(mu_);
  return signed_;
}

Error Publications::PublishRelease(const Json& wanted) {
  if (!wanted.is_object() || !wanted.contains("versionCode") || !wanted["versionCode"].is_number_integer()) {
    return Error::New("a release needs an integer \"versionCode\"");
  }
  Installer inst;
  Json release;
  try {
    const std::int64_t code = wanted["versionCode"].get<std::int64_t>();
    const std::string name = wanted.value("versionName", "0.1." + std::to_string(code));
    inst.size = wanted.value("size", std::int64_t{65536});
    inst.send_length = !wanted.value("noLength", false);
    // The same version code and size always give the same bytes: code 2 with size 65536 gives seed
    // 2000006 + 65536 = 2065542.
    inst.seed = static_cast<std::uint64_t>(code) * 1000003ULL + static_cast<std::uint64_t>(inst.size);
    inst.file_name = wanted.value("fileName", "Orvanta-Setup-" + name + ".exe");
    if (inst.size < 0 || inst.size > kMaxInstallerBytes) return Error::New("installer size out of range");
    if (inst.file_name.empty() || inst.file_name.find('/') != std::string::npos) {
      return Error::New("fileName must be one path element");
    }
    inst.sha256 = HashInstaller(inst.seed, inst.size);
    // "sha256" and "announcedSize" change only what is announced. With size 100 and announcedSize
    // 200 the answer says 200 while the installer record keeps 100 and its real hash.
    release = Json{{"versionCode", code},
                   {"versionName", name},
                   {"url", ""},
                   {"sha256", wanted.value("sha256", inst.sha256)},
                   {"size", wanted.value("announcedSize", inst.size)},
                   {"force", wanted.value("force", false)}};
    if (wanted.contains("notes")) release["notes"] = wanted["notes"];
    // An object is published as given, true (the default) derives an amd64 entry from the release,
    // and false leaves the member out.
    Json arches = wanted.value("arches", Json(true));
    if (arches.is_object()) {
      release["arches"] = arches;
    } else if (arches.is_boolean() && arches.get<bool>()) {
      release["arches"] = Json{{"amd64", {{"url", ""}, {"sha256", release["sha256"]}, {"size", release["size"]}}}};
    }
    // The release and its installer change under one lock because Latest reads installer_ after
    // checking release_ alone. They must be set and cleared together.
    std::lock_guard lock(mu_);
    url_prefix_ = wanted.value("urlPrefix", std::string());
    release_ = release;
    installer_ = inst;
  } catch (const std::exception& e) {
    return Error::New(std::string("bad release: ") + e.what());
  }
  return {};
}

void Publications::UnpublishRelease() {
  std::lock_guard lock(mu_);
  release_.reset();
  installer_.reset();
}

std::optional<Json> Publications::Latest(const std::string& base_url) {
  std::lock_guard lock(mu_);
  if (!release_) return std::nullopt;
  Json answer = *release_;
  const std::string url = (url_prefix_.empty() ? base_url + "/download/" : url_prefix_) + installer_->file_name;
  answer["url"] = url;
  // Architecture entries given verbatim keep their own URLs.
  if (answer.contains("arches") && answer["arches"].contains("amd64") &&
      answer["arches"]["amd64"].is_object() && answer["arches"]["amd64"].value("url", "x").empty()) {
    // Only an empty URL is filled in; an entry with no "url" reads as "x" here and stays
    // untouched.
    answer["arches"]["amd64"]["url"] = url;
  }
  return answer;
}

std::optional<Installer> Publications::FindInstaller(const std::string& file_name) {
  std::lock_guard lock(mu_);
  if (!installer_ || installer_->file_name != file_name) return std::nullopt;
  return installer_;
}

}  // namespace orv::devbackend
