// The libpcap binding of Windows: Npcap's wpcap.dll, loaded when capture
// first needs it. A reader waits in pcap_next_ex with a read timeout, so
// that a stop is seen within kReadTimeoutMs even where pcap_breakloop does
// not wake it.
#include <windows.h>

#include <atomic>

#include "capture/helper.h"
#include "capture/wpcap_win.h"
#include "common/thread_annotations.h"

namespace orv::capture {
namespace {

constexpr int kSnapLen = 65536;
constexpr int kBufferBytes = 4 << 20;  // holds a burst of game traffic while the reader is busy
constexpr int kReadTimeoutMs = 250;
constexpr std::string_view kLoadError = "couldn't load wpcap.dll";

template <class F>
bool resolve(HMODULE lib, const char* name, F& out) {
  out = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(lib, name)));
  return out != nullptr;
}

// A full path loads that file, its own imports (Npcap's Packet.dll) found
// beside it or in System32; a bare name is looked for in System32 alone.
// Neither looks in the program's folder nor in the current one.
std::shared_ptr<const Wpcap> tryLoad(const std::wstring& file) {
  const DWORD flags = file.find(L'\\') != std::wstring::npos
                          ? LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32
                          : LOAD_LIBRARY_SEARCH_SYSTEM32;
  HMODULE lib = ::LoadLibraryExW(file.c_str(), nullptr, flags);
  if (lib == nullptr) return nullptr;
  auto api = std::make_shared<Wpcap>();
  const bool ok = resolve(lib, "pcap_findalldevs", api->findalldevs) &&
                  resolve(lib, "pcap_freealldevs", api->freealldevs) && resolve(lib, "pcap_create", api->create) &&
                  resolve(lib, "pcap_set_snaplen", api->set_snaplen) &&
                  resolve(lib, "pcap_set_promisc", api->set_promisc) &&
                  resolve(lib, "pcap_set_timeout", api->set_timeout) &&
                  resolve(lib, "pcap_set_buffer_size", api->set_buffer_size) &&
                  resolve(lib, "pcap_activate", api->activate) && resolve(lib, "pcap_compile", api->compile) &&
                  resolve(lib, "pcap_setfilter", api->setfilter) && resolve(lib, "pcap_freecode", api->freecode) &&
                  resolve(lib, "pcap_geterr", api->geterr) && resolve(lib, "pcap_statustostr", api->statustostr) &&
                  resolve(lib, "pcap_datalink", api->datalink) && resolve(lib, "pcap_next_ex", api->next_ex) &&
                  resolve(lib, "pcap_breakloop", api->breakloop) && resolve(lib, "pcap_close", api->close);
  if (!ok) {
    ::FreeLibrary(lib);
    return nullptr;
  }
  resolve(lib, "pcap_set_immediate_mode", api->set_immediate_mode);
  return api;  // the library stays loaded: handles may outlive any one backend
}

class PcapHandle final : public CaptureHandle {
 public:
  PcapHandle(std::shared_ptr<const Wpcap> api, pcap_t* p) : api_(std::move(api)), p_(p), linkType_(api_->datalink(p)) {}
  ~PcapHandle() override { api_->close(p_); }
  PcapHandle(const PcapHandle&) = delete;
  PcapHandle& operator=(const PcapHandle&) = delete;

  int LinkType() const override { return linkType_; }

  ReadResult Read() override {
    if (broken_.load(std::memory_order_acquire)) return {ReadStatus::End, {}};
    pcap_pkthdr* hdr = nullptr;
    const u_char* data = nullptr;
    const int r = api_->next_ex(p_, &hdr, &data);
    if (r == 1) return {ReadStatus::Frame, std::span<const std::uint8_t>(data, hdr->caplen)};
    if (r == 0) return {broken_.load(std::memory_order_acquire) ? ReadStatus::End : ReadStatus::Timeout, {}};
    return {ReadStatus::End, {}};  // -2 after pcap_breakloop, -1 on a read error
  }

  void BreakLoop() override {
    broken_.store(true, std::memory_order_release);
    api_->breakloop(p_);
  }

 private:
  std::shared_ptr<const Wpcap> api_;
  pcap_t* p_;  // owned; closed only after the reader has finished
  const int linkType_;
  std::atomic<bool> broken_{false};
};

class WpcapBackend final : public CaptureBackend {
 public:
  explicit WpcapBackend(std::vector<std::wstring> candidates) : candidates_(std::move(candidates)) {}

  Result<std::vector<DeviceInfo>> Devices() override {
    auto api = load();
    if (!api) return std::unexpected(api.error());
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_if_t* all = nullptr;
    if ((*api)->findalldevs(&all, errbuf) != 0) return Fail(ErrorKind::IO, errbuf);
    std::vector<DeviceInfo> out;
    for (pcap_if_t* d = all; d != nullptr; d = d->next) {
      out.push_back({d->name != nullptr ? d->name : "", d->description != nullptr ? d->description : ""});
    }
    (*api)->freealldevs(all);
    return out;
  }

  std::expected<std::unique_ptr<CaptureHandle>, OpenError> Open(const DeviceInfo& device,
                                                                const std::string& filter) override {
    auto loaded = load();
    if (!loaded) return std::unexpected(OpenError{loaded.error().message, false});
    const Wpcap& api = **loaded;
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t* p = api.create(device.Name.c_str(), errbuf);
    if (p == nullptr) return std::unexpected(OpenError{errbuf, false});
    auto failure = [&](int status) -> std::unexpected<OpenError> {
      OpenError err;
      err.PermissionDenied = status == PCAP_ERROR_PERM_DENIED || status == PCAP_ERROR_PROMISC_PERM_DENIED;
      err.Message = api.geterr(p);
      if (err.Message.empty()) err.Message = api.statustostr(status);
      api.close(p);
      return std::unexpected(std::move(err));
    };
    api.set_snaplen(p, kSnapLen);
    api.set_promisc(p, 0);
    api.set_timeout(p, kReadTimeoutMs);
    if (api.set_immediate_mode != nullptr) api.set_immediate_mode(p, 1);
    api.set_buffer_size(p, kBufferBytes);
    if (int st = api.activate(p); st < 0) return failure(st);
    bpf_program prog{};
    if (api.compile(p, &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) return failure(PCAP_ERROR);
    const int st = api.setfilter(p, &prog);
    api.freecode(&prog);
    if (st != 0) return failure(PCAP_ERROR);
    return std::make_unique<PcapHandle>(*loaded, p);
  }

 private:
  // A failed load is tried again at the next call: Npcap may have been
  // installed meanwhile (the notice's Retry).
  Result<std::shared_ptr<const Wpcap>> load() {
    MutexLock lock(mu_);
    if (api_ == nullptr) {
      auto got = LoadWpcap(candidates_);
      if (!got) return got;
      api_ = *got;
    }
    return api_;
  }

  const std::vector<std::wstring> candidates_;
  Mutex mu_;
  std::shared_ptr<const Wpcap> api_ GUARDED_BY(mu_);
};

}  // namespace

std::vector<std::wstring> WpcapCandidates() {
  std::vector<std::wstring> out;
  wchar_t sys[MAX_PATH] = {};
  const UINT n = ::GetSystemDirectoryW(sys, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return out;
  out.push_back(std::wstring(sys, n) + L"\\Npcap\\wpcap.dll");
  out.push_back(std::wstring(sys, n) + L"\\wpcap.dll");
  return out;
}

Result<std::shared_ptr<const Wpcap>> LoadWpcap(const std::vector<std::wstring>& candidates) {
  for (const auto& file : candidates) {
    if (auto api = tryLoad(file)) return api;
  }
  return Fail(ErrorKind::Unavailable, std::string(kLoadError));
}

std::unique_ptr<CaptureBackend> NewWpcapBackend(std::vector<std::wstring> candidates) {
  return std::make_unique<WpcapBackend>(std::move(candidates));
}

std::unique_ptr<CaptureBackend> NewPcapBackend() { return NewWpcapBackend(WpcapCandidates()); }

// Windows gives capture to whoever may load the driver's library: no helper,
// and no rights to ask for (the capture notice is Npcap's).
bool CaptureNeedsRights() { return false; }
std::string FindCaptureHelper(const std::string& /*programPath*/) { return {}; }
std::unique_ptr<CaptureBackend> NewSystemBackend(std::string /*helperPath*/) { return NewPcapBackend(); }

}  // namespace orv::capture
