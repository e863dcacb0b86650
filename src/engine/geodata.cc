/*
 * Loads named address and domain lists from text files in the asset folder. Both loaders share
 * readLines, which checks the name before building a path from it, reads the file within a size
 * limit and returns the trimmed entries. Address entries are parsed here, while domain entries are
 * returned as text without a check of their form.
 */
#include "engine/geodata.h"

#include <cctype>
#include <cstdlib>

#include "base/quote.h"
#include "engine/engine.h"
#include "engine/regular_file.h"

namespace orv::engine {
namespace {

// Also removes the '\r' that CRLF files leave before the newline.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

Result<std::vector<std::string>> readLines(const Context& ctx, const std::string& assetDir, ListKind kind,
                                           const std::string& name) {
  const std::string folder = kind == ListKind::GeoIp ? "geoip" : "geosite";
  if (!ValidListName(kind, name)) return Error::New(folder + " list " + GoQuote(name) + ": not a list name");
  if (assetDir.empty()) return Error::New(folder + " list " + GoQuote(name) + ": no asset folder is set");
  std::string path = assetDir + "/" + folder + "/" + name + ".txt";
  auto text = ReadRegularFile(ctx, path, kMaxListBytes);
  if (!text) return Error::Wrap(folder + " list " + GoQuote(name) + ": " + text.error().message(), text.error());
  std::vector<std::string> out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = trim(rest.substr(0, nl));
    // A last line without a newline leaves nl at npos: substr then takes the whole remainder, and
    // rest becomes empty to end the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Tested after trimming, so an indented '#' also starts a comment.
    if (line.empty() || line[0] == '#') continue;
    out.emplace_back(line);
  }
  return out;
}

}  // namespace

bool ValidListName(ListKind kind, std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  // Slashes and dots are refused, so "../x" cannot become part of a path. '!' passes for GeoSite
  // and fails for GeoIp.
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '-' || c == '_') continue;
    if (c == '!' && kind == ListKind::GeoSite) continue;
    return false;
  }
  return true;
}

std::string AssetDir() {
  const char* v = std::getenv(kAssetDirEnv);
  return v ? v : "";
}

Result<std::vector<IpPrefix>> LoadGeoIp(const Context& ctx, const std::string& assetDir, const std::string& name) {
  // Answered before a file is touched, so it works without an asset folder.
  if (name == "private") return PrivatePrefixes();
  auto lines = readLines(ctx, assetDir, ListKind::GeoIp, name);
  if (!lines) return lines.error();
  std::vector<IpPrefix> out;
  for (const auto& l : *lines) {
    auto p = IpPrefix::Parse(l);
    // One bad line fails the whole list, so a rule does not run on part of its addresses.
    if (!p) return Error::New("geoip list " + GoQuote(name) + ": bad line " + GoQuote(l));
    out.push_back(*p);
  }
  return out;
}

Result<std::vector<std::string>> LoadGeoSite(const Context& ctx, const std::string& assetDir,
                                             const std::string& name) {
  return readLines(ctx, assetDir, ListKind::GeoSite, name);
}

}  // namespace orv::engine
