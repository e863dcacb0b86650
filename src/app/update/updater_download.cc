// The installer download: one pass that writes and counts, a hard cap, then the
// file held (platform::HeldInstaller) and its digest read back through that hold,
// so that the bytes checked are the bytes started.
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <vector>

#include "app/backend/http_download.h"
#include "app/update/updater.h"
#include "base/fd_file.h"
#include "base/utf8_path.h"

namespace orv::app {

namespace {

constexpr const char* kNoServerText = "无法连接下载服务器";
constexpr const char* kInterruptedText = "下载中断，请重试";
constexpr const char* kBadPackageText = "安装包校验失败";

struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string hex(const unsigned char* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

bool isSlash(char c) { return c == '/' || c == '\\'; }

// The last element of a Windows path: no volume, no separators; "." when empty.
std::string windowsBase(std::string name) {
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) {
    name.erase(0, 2);
  } else if (name.size() >= 2 && isSlash(name[0]) && isSlash(name[1])) {
    // A UNC volume ("\\host\share") is the whole name or its first two elements.
    size_t host_end = name.find_first_of("/\\", 2);
    size_t share_end = host_end == std::string::npos ? host_end : name.find_first_of("/\\", host_end + 1);
    name.erase(0, share_end == std::string::npos ? name.size() : share_end);
  }
  while (!name.empty() && isSlash(name.back())) name.pop_back();
  if (name.empty()) return ".";
  size_t last = name.find_last_of("/\\");
  return last == std::string::npos ? name : name.substr(last + 1);
}

bool endsWithExe(std::string_view name) {
  if (name.size() < 4) return false;
  std::string tail(name.substr(name.size() - 4));
  std::transform(tail.begin(), tail.end(), tail.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return tail == ".exe";
}

}  // namespace

size_t progressWriter::Write(std::string_view bytes) {
  done += static_cast<std::int64_t>(bytes.size());
  if (total > 0 && set) set(std::min(static_cast<double>(done) / static_cast<double>(total), 1.0));
  return bytes.size();
}

std::string installerFileName(std::string_view url, std::string_view version_name) {
  std::string_view trimmed = url;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string name;
  if (trimmed.empty()) {
    name = url.empty() ? "." : "/";
  } else {
    size_t slash = trimmed.find_last_of('/');
    name = std::string(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
  }
  if (!endsWithExe(name)) name = "Orvanta-Setup-" + std::string(version_name) + ".exe";
  return windowsBase(std::move(name));
}

// The lowercase hex SHA-256 of the rest of the held file.
Result<std::string> sha256Of(platform::HeldInstaller& file) {
  std::unique_ptr<EVP_MD_CTX, MdFree> sha(EVP_MD_CTX_new());
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) return Error::New("sha256 unavailable");
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto got = file.Read(buf.data(), buf.size());
    if (!got) return got.error();
    if (*got == 0) break;
    EVP_DigestUpdate(sha.get(), buf.data(), *got);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_DigestFinal_ex(sha.get(), digest, &digest_len);
  return hex(digest, digest_len);
}

Result<platform::HeldInstaller> Updater::download(const Context& ctx, const Update& u) {
  namespace fs = std::filesystem;
  const std::string folder = store_->dir() + "/" + kUpdateFolder;
  std::error_code ec;
  fs::remove_all(PathFromUtf8(folder), ec);  // a leftover that cannot go is overwritten below
  if (!fs::create_directories(PathFromUtf8(folder), ec) && ec) {
    return ErrnoError(ec.value(), "mkdir " + folder);
  }
  // The user's alone: no one else may put another file in its place.
  fs::permissions(PathFromUtf8(folder), fs::perms::owner_all, fs::perm_options::replace, ec);
  const std::string path = folder + "/" + installerFileName(u.url, u.version_name);

  int fd = -1;
  bool copy_failed = false;
  std::int64_t received = 0;
  progressWriter progress;
  progress.set = [this](double f) { setProgress(f); };

  StreamHandlers handlers;
  handlers.on_headers = [&](int status, std::int64_t length) -> Error {
    if (status != 200) return Error::New("not ok");  // reported from the status below
    progress.total = length >= 1 ? length : u.size;
    Result<int> opened = OpenAppendFd(path, 0700, true);
    if (!opened) return opened.error();
    fd = *opened;
    return {};
  };
  handlers.on_body = [&](std::string_view bytes) {
    // Take at most one byte beyond the cap: enough to know it was exceeded.
    const std::int64_t room = kMaxInstallerBytes + 1 - received;
    bool over = static_cast<std::int64_t>(bytes.size()) > room;
    if (over) bytes = bytes.substr(0, static_cast<size_t>(room));
    if (!WriteAllFd(fd, bytes)) {
      copy_failed = true;
      return false;
    }
    progress.Write(bytes);
    received += static_cast<std::int64_t>(bytes.size());
    return !over;
  };

  StreamResult r = StreamGet(ctx, u.url, handlers);
  if (!r.answered) return Error::Wrap(kNoServerText, r.transport_error);
  if (r.status != 200) return Error::New("下载失败（" + std::to_string(r.status) + "）");
  if (fd < 0) return r.handler_error;  // the file could not be created
  if (r.transport_error) copy_failed = true;
  if (!CloseFd(fd)) copy_failed = true;
  if (copy_failed) return Error::Wrap(kInterruptedText, r.transport_error);

  auto refuse = [&](Error why) {
    ::unlink(path.c_str());
    return Error::Wrap(kBadPackageText, std::move(why));
  };
  if (received > kMaxInstallerBytes) return refuse(Error::New("larger than the cap"));
  // From here to the launch the file cannot change: what is hashed is what runs.
  Error bad;
  {
    auto held = platform::HeldInstaller::Open(path);
    if (!held) {
      bad = held.error();
    } else if (auto digest = sha256Of(*held); !digest) {
      bad = digest.error();
    } else if (*digest != u.sha256) {
      bad = Error::New("the digest differs");
    } else if (!(bad = platform::CheckPublisher(*held, Publisher))) {
      return std::move(*held);
    }
  }  // let go before the file is removed (Windows refuses to delete a held file)
  return refuse(std::move(bad));
}

}  // namespace orv::app
