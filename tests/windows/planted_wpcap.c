/* Plays a wpcap.dll that someone dropped beside the program: it has every
 * function the capture backend asks for, and each fails; its device list
 * names it. Built into a folder of its own; the tests copy it where they
 * need it. */
#include <string.h>

#define PLANTED(name) \
  __declspec(dllexport) int name(void) { return -1; }

__declspec(dllexport) int pcap_findalldevs(void** alldevs, char* errbuf) {
  *alldevs = 0;
  strcpy(errbuf, "planted wpcap.dll");
  return -1;
}
PLANTED(pcap_freealldevs)
PLANTED(pcap_create)
PLANTED(pcap_set_snaplen)
PLANTED(pcap_set_promisc)
PLANTED(pcap_set_timeout)
PLANTED(pcap_set_buffer_size)
PLANTED(pcap_set_immediate_mode)
PLANTED(pcap_activate)
PLANTED(pcap_compile)
PLANTED(pcap_setfilter)
PLANTED(pcap_freecode)
PLANTED(pcap_geterr)
PLANTED(pcap_statustostr)
PLANTED(pcap_datalink)
PLANTED(pcap_next_ex)
PLANTED(pcap_breakloop)
PLANTED(pcap_close)
