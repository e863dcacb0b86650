#include "engine/geodata.h"

#include <cctype>
#include <cstdlib>
#include <fstream>

#include "base/quote.h"
#include "engine/engine.h"

namespace orv::engine {
namespace {

Result<std::vector<std::string>> readLines(const std::string& assetDir, const std::string& kind, const std::string& name) {
  if (assetDir.empty()) return Error::New(kind + " list " + GoQuote(name) + ": no asset folder is set");
  std::string path = assetDir + "/" + kind + "/" + name + ".txt";
  std::ifstream in(path);
  if (!in) return Error::New(kind + " list " + GoQuote(name) + ": cannot open " + path);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    std::size_t start = 0;
    while (start < line.size() && std::isspace(static_cast<unsigned char>(line[start]))) ++start;
    line.erase(0, start);
    if (line.empty() || line[0] == '#') continue;
    out.push_back(line);
  }
  return out;
}

}  // namespace

std::string AssetDir() {
  const char* v = std::getenv(kAssetDirEnv);
  return v ? v : "";
}

Result<std::vector<IpPrefix>> LoadGeoIp(const std::string& assetDir, const std::string& name) {
  if (name == "private") return PrivatePrefixes();
  auto lines = readLines(assetDir, "geoip", name);
  if (!lines) return lines.error();
  std::vector<IpPrefix> out;
  for (const auto& l : *lines) {
    auto p = IpPrefix::Parse(l);
    if (!p) return Error::New("geoip list " + GoQuote(name) + ": bad line " + GoQuote(l));
    out.push_back(*p);
  }
  return out;
}

Result<std::vector<std::string>> LoadGeoSite(const std::string& assetDir, const std::string& name) {
  return readLines(assetDir, "geosite", name);
}

}  // namespace orv::engine
