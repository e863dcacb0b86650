// A stand-in for wintun.dll, built by the tests and put beside them: the
// same exported functions, with the rings held in memory. Every call is
// appended as one line to the file named by ORVANTA_WINTUN_LOG (when set).
// Two extra exports let a test play the system's side of the adapter:
// StandinOffer queues a packet for the engine to read, StandinTake waits for
// one the engine sent.
#include <windows.h>
#include <ifdef.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Adapter {
  std::wstring name;
};

struct Session {
  HANDLE readable;  // auto-reset, set when a packet is offered
  bool ending = false;
};

using Logger = void(WINAPI*)(int level, DWORD64 timestamp, LPCWSTR message);

std::mutex mu;  // guards everything below
std::vector<Adapter*> adapters;
Session* current = nullptr;  // the one session the tests open at a time
std::deque<std::vector<BYTE>> toEngine;
std::deque<std::vector<BYTE>> fromEngine;
std::size_t sendSlots = 64;  // packets the engine may have sent and the test not taken
HANDLE sent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
Logger logger = nullptr;

std::string narrow(LPCWSTR w) {
  std::string out;
  for (; w && *w; ++w) out += *w < 128 ? static_cast<char>(*w) : '?';
  return out;
}

void record(const std::string& line) {
  char path[MAX_PATH];
  DWORD n = GetEnvironmentVariableA("ORVANTA_WINTUN_LOG", path, sizeof path);
  if (n == 0 || n >= sizeof path) return;
  if (FILE* f = std::fopen(path, "ab")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

Adapter* find(const std::wstring& name) {
  for (Adapter* a : adapters) {
    if (a->name == name) return a;
  }
  return nullptr;
}

}  // namespace

#define EXPORT extern "C" __declspec(dllexport)

EXPORT void WINAPI WintunSetLogger(Logger l) {
  std::lock_guard lock(mu);
  logger = l;
}

EXPORT Adapter* WINAPI WintunCreateAdapter(LPCWSTR name, LPCWSTR type, const GUID* guid) {
  std::lock_guard lock(mu);
  record("WintunCreateAdapter " + narrow(name) + " " + narrow(type) + (guid ? " guid" : " noguid"));
  // A name already in use is refused with the driver's complaint logged,
  // as the real library does.
  if (find(name)) {
    if (logger) logger(2, 0, L"Failed to create adapter: the name is in use");
    SetLastError(ERROR_ALREADY_EXISTS);
    return nullptr;
  }
  adapters.push_back(new Adapter{name});
  return adapters.back();
}

EXPORT Adapter* WINAPI WintunOpenAdapter(LPCWSTR name) {
  std::lock_guard lock(mu);
  record("WintunOpenAdapter " + narrow(name));
  Adapter* a = find(name);
  if (!a) SetLastError(ERROR_FILE_NOT_FOUND);
  return a ? new Adapter{name} : nullptr;
}

EXPORT void WINAPI WintunCloseAdapter(Adapter* a) {
  std::lock_guard lock(mu);
  record("WintunCloseAdapter " + narrow(a->name.c_str()));
  for (auto it = adapters.begin(); it != adapters.end(); ++it) {
    if (*it == a) {
      adapters.erase(it);
      break;
    }
  }
  delete a;
}

EXPORT BOOL WINAPI WintunDeleteDriver() {
  std::lock_guard lock(mu);
  record("WintunDeleteDriver");
  return TRUE;
}

EXPORT void WINAPI WintunGetAdapterLUID(Adapter*, NET_LUID* luid) { luid->Value = 0x0047000000002a00ULL; }

EXPORT DWORD WINAPI WintunGetRunningDriverVersion() { return 0x000e0000; }

EXPORT Session* WINAPI WintunStartSession(Adapter* a, DWORD capacity) {
  std::lock_guard lock(mu);
  record("WintunStartSession " + narrow(a->name.c_str()) + " " + std::to_string(capacity));
  bool power = capacity && (capacity & (capacity - 1)) == 0;
  if (!power || capacity < 0x20000 || capacity > 0x4000000 || current) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  current = new Session{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  return current;
}

EXPORT void WINAPI WintunEndSession(Session* s) {
  std::lock_guard lock(mu);
  record("WintunEndSession");
  CloseHandle(s->readable);
  delete s;
  current = nullptr;
  toEngine.clear();
  fromEngine.clear();
}

EXPORT HANDLE WINAPI WintunGetReadWaitEvent(Session* s) { return s->readable; }

EXPORT BYTE* WINAPI WintunReceivePacket(Session* s, DWORD* size) {
  std::lock_guard lock(mu);
  if (toEngine.empty()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return nullptr;
  }
  auto& p = toEngine.front();
  BYTE* out = new BYTE[p.size()];
  std::copy(p.begin(), p.end(), out);
  *size = static_cast<DWORD>(p.size());
  toEngine.pop_front();
  return out;
}

EXPORT void WINAPI WintunReleaseReceivePacket(Session*, const BYTE* packet) { delete[] packet; }

// The packet's size sits in front of the bytes handed out.
EXPORT BYTE* WINAPI WintunAllocateSendPacket(Session*, DWORD size) {
  std::lock_guard lock(mu);
  if (fromEngine.size() >= sendSlots) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return nullptr;
  }
  auto* block = new BYTE[sizeof(DWORD) + size];
  std::memcpy(block, &size, sizeof size);
  return block + sizeof(DWORD);
}

EXPORT void WINAPI WintunSendPacket(Session*, const BYTE* packet) {
  const BYTE* block = packet - sizeof(DWORD);
  DWORD size;
  std::memcpy(&size, block, sizeof size);
  {
    std::lock_guard lock(mu);
    fromEngine.emplace_back(packet, packet + size);
  }
  delete[] block;
  SetEvent(sent);
}

EXPORT void WINAPI StandinOffer(const BYTE* packet, DWORD size) {
  std::lock_guard lock(mu);
  toEngine.emplace_back(packet, packet + size);
  if (current) SetEvent(current->readable);
}

// Waits up to `timeoutMs` for a packet the engine sent; its size, 0 if none.
EXPORT DWORD WINAPI StandinTake(BYTE* buf, DWORD cap, DWORD timeoutMs) {
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (!fromEngine.empty()) {
        auto p = std::move(fromEngine.front());
        fromEngine.pop_front();
        DWORD n = static_cast<DWORD>(std::min<std::size_t>(p.size(), cap));
        std::copy_n(p.begin(), n, buf);
        return n;
      }
    }
    if (WaitForSingleObject(sent, timeoutMs) != WAIT_OBJECT_0) return 0;
  }
}

// How many packets the engine may send before the ring counts as full.
EXPORT void WINAPI StandinSetSendSlots(DWORD slots) {
  std::lock_guard lock(mu);
  sendSlots = slots;
}
