/*
 * Builds Ethernet, IPv4 and UDP frames around payloads and stores them in a pcap file. UdpFrame
 * lays the three headers out in one zeroed buffer in network byte order and fills in both
 * checksums. PcapWriter owns a dead pcap handle and a dumper opened from it. Write appends
 * time-stamped records. Close, which the destructor also runs, flushes the dumper and frees both
 * handles, and nulls them so a second call does nothing.
 */
#include "pcap_writer.h"

#include <cstdio>

namespace orv::samplegen {
namespace {

constexpr std::size_t kEthernetHeader = 14;
constexpr std::size_t kIPv4Header = 20;
constexpr std::size_t kUdpHeader = 8;
constexpr std::uint8_t kProtoUDP = 17;

void putBE16At(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v & 0xFF);
}
void putBE32At(Bytes& b, std::size_t at, std::uint32_t v) {
  putBE16At(b, at, static_cast<std::uint16_t>(v >> 16));
  putBE16At(b, at + 2, static_cast<std::uint16_t>(v & 0xFFFF));
}

}  // namespace

std::uint16_t InternetChecksum(const std::uint8_t* data, std::size_t n, std::uint32_t sum) {
  // Adds 16-bit big-endian words; e.g. the bytes 45 00 add 0x4500.
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  // An odd last byte counts as the high half of a word whose low byte is zero.
  if (n % 2) sum += static_cast<std::uint32_t>(data[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // Carries have been folded back into the low 16 bits above; the checksum is the ones' complement
  // of that sum.
  return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

Bytes UdpFrame(const Endpoint& src, const Endpoint& dst, std::uint16_t ipID, const Bytes& payload) {
  const std::size_t udpLen = kUdpHeader + payload.size();
  const std::size_t ipLen = kIPv4Header + udpLen;
  // The zero fill leaves the IP checksum field at 0 while that checksum is taken over the header,
  // and leaves the UDP checksum field at 0 for its own sum.
  Bytes f(kEthernetHeader + ipLen, 0);

  // Ethernet II: destination, source, EtherType IPv4.
  std::copy(dst.mac.begin(), dst.mac.end(), f.begin());
  std::copy(src.mac.begin(), src.mac.end(), f.begin() + 6);
  putBE16At(f, 12, 0x0800);

  // IPv4: version 4, header length 5 words, don't fragment.
  const std::size_t ip = kEthernetHeader;
  f[ip] = 0x45;
  putBE16At(f, ip + 2, static_cast<std::uint16_t>(ipLen));
  putBE16At(f, ip + 4, ipID);
  // 0x4000 sets only the don't-fragment flag, with fragment offset 0.
  putBE16At(f, ip + 6, 0x4000);
  f[ip + 8] = src.ttl;
  f[ip + 9] = kProtoUDP;
  putBE32At(f, ip + 12, src.ip);
  putBE32At(f, ip + 16, dst.ip);
  // The checksum is taken only after every other header field is written, since it covers them
  // all.
  putBE16At(f, ip + 10, InternetChecksum(&f[ip], kIPv4Header));

  // UDP, with the checksum over the pseudo header.
  const std::size_t udp = ip + kIPv4Header;
  putBE16At(f, udp, src.port);
  putBE16At(f, udp + 2, dst.port);
  putBE16At(f, udp + 4, static_cast<std::uint16_t>(udpLen));
  std::copy(payload.begin(), payload.end(), f.begin() + static_cast<std::ptrdiff_t>(udp + kUdpHeader));
  std::uint32_t pseudo = (src.ip >> 16) + (src.ip & 0xFFFF) + (dst.ip >> 16) + (dst.ip & 0xFFFF) + kProtoUDP +
                         static_cast<std::uint32_t>(udpLen);
  std::uint16_t sum = InternetChecksum(&f[udp], udpLen, pseudo);
  if (sum == 0) sum = 0xFFFF;  // zero means "no checksum" in UDP over IPv4
  putBE16At(f, udp + 6, sum);
  return f;
}

Result<PcapWriter> PcapWriter::Create(const std::string& path) {
  // A dead handle gives the dumper a link type and snapshot length for the file header without
  // opening any device.
  pcap_t* p = pcap_open_dead(DLT_EN10MB, kSnapLen);
  if (!p) return Fail("samplegen: cannot set up the capture writer");
  pcap_dumper_t* d = pcap_dump_open(p, path.c_str());
  if (!d) {
    // The message is copied out before pcap_close frees the handle that holds it.
    std::string why = pcap_geterr(p);
    pcap_close(p);
    return Fail("samplegen: " + why);
  }
  return PcapWriter(p, d);
}

PcapWriter::PcapWriter(PcapWriter&& o) noexcept : pcap_(o.pcap_), dumper_(o.dumper_) {
  // Nulling the source stops its destructor's Close from closing the same handles a second time.
  o.pcap_ = nullptr;
  o.dumper_ = nullptr;
}

PcapWriter::~PcapWriter() { (void)Close(); }

void PcapWriter::Write(std::int64_t unixMicros, const Bytes& frame) {
  if (!dumper_) return;
  pcap_pkthdr h{};
  h.ts.tv_sec = static_cast<time_t>(unixMicros / 1'000'000);
  // e.g. 1'500'000 microseconds gives 1 second and 500000 microseconds.
  h.ts.tv_usec = static_cast<suseconds_t>(unixMicros % 1'000'000);
  // The whole frame is stored: captured and original lengths are equal.
  h.caplen = h.len = static_cast<bpf_u_int32>(frame.size());
  pcap_dump(reinterpret_cast<u_char*>(dumper_), &h, frame.data());
}

Result<void> PcapWriter::Close() {
  Result<void> r;
  if (dumper_) {
    if (pcap_dump_flush(dumper_) != 0) r = Fail("samplegen: cannot write the capture file");
    pcap_dump_close(dumper_);
    dumper_ = nullptr;
  }
  if (pcap_) {
    pcap_close(pcap_);
    pcap_ = nullptr;
  }
  return r;
}

}  // namespace orv::samplegen
