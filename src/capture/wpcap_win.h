// Npcap's wpcap.dll, loaded at run time: the program starts and runs without
// Npcap, and capture reports "couldn't load wpcap.dll" until it is installed.
// The functions are declared by libpcap's own headers.
#pragma once

#include <pcap/pcap.h>

#include <memory>
#include <string>
#include <vector>

#include "capture/device.h"

namespace orv::capture {

struct Wpcap {
  decltype(&::pcap_findalldevs) findalldevs = nullptr;
  decltype(&::pcap_freealldevs) freealldevs = nullptr;
  decltype(&::pcap_create) create = nullptr;
  decltype(&::pcap_set_snaplen) set_snaplen = nullptr;
  decltype(&::pcap_set_promisc) set_promisc = nullptr;
  decltype(&::pcap_set_timeout) set_timeout = nullptr;
  decltype(&::pcap_set_buffer_size) set_buffer_size = nullptr;
  decltype(&::pcap_set_immediate_mode) set_immediate_mode = nullptr;  // optional: older builds lack it
  decltype(&::pcap_activate) activate = nullptr;
  decltype(&::pcap_compile) compile = nullptr;
  decltype(&::pcap_setfilter) setfilter = nullptr;
  decltype(&::pcap_freecode) freecode = nullptr;
  decltype(&::pcap_geterr) geterr = nullptr;
  decltype(&::pcap_statustostr) statustostr = nullptr;
  decltype(&::pcap_datalink) datalink = nullptr;
  decltype(&::pcap_next_ex) next_ex = nullptr;
  decltype(&::pcap_breakloop) breakloop = nullptr;
  decltype(&::pcap_close) close = nullptr;
};

// The library's files in the order tried: in Npcap's own folder under
// System32, then in System32 (where Npcap's WinPcap-compatible mode puts
// it). Never the program's folder: a library dropped there is not loaded.
std::vector<std::wstring> WpcapCandidates();

// The first candidate that loads and has every required function; stays
// loaded for the life of the program. Errors: "couldn't load wpcap.dll" (Unavailable).
Result<std::shared_ptr<const Wpcap>> LoadWpcap(const std::vector<std::wstring>& candidates);

// The capture backend over the library found among candidates (tests name
// a library that does not exist to see Npcap missing).
std::unique_ptr<CaptureBackend> NewWpcapBackend(std::vector<std::wstring> candidates);

}  // namespace orv::capture
