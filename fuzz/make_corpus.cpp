// Writes the parser's seed corpus: small framed datagram series (2-byte
// big-endian length before each datagram) covering events, requests,
// responses, fragments, encryption and malformed input.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "photon/wire.h"

using namespace orv::photon::wire;

namespace {

// Joins the datagrams into one input for the parser fuzz entry, each preceded by its size as two
// bytes, high byte first: a 300-byte datagram gets 0x01 then 0x2C (300 >> 8 = 1, 300 & 0xFF = 44).
W framed(std::initializer_list<W> datagrams) {
  W out;
  for (const auto& d : datagrams) out.u8(static_cast<std::uint8_t>(d.size() >> 8)).u8(d.size() & 0xFF).add(d);
  return out;
}

// Builds one event message whose parameter 0 is a table with string, byte and int keys and values
// nested inside further containers, and whose other parameters each use a different encoding, so
// that one seed reaches many branches of the value decoder.
W allTypes() {
  W t{21, 3};
  t.add(tString("k")).add(W{20, 7, 64, 64, 7, 1}.str("a").add(W{64, 1}.add(tInt(1))));
  t.add(tByte(2)).add(W{23, 2}.add(W{26, 1, 1, 0}.add(tFloat(1.5f))).add(W{66, 10, 1, 2}));
  t.add(tInt(3)).add(W{84, 3, 7, 1, 1, 2}.str("b"));
  return message(4, eventBody(1, params({{0, t},
                                         {1, W{68, 2, 1, 0, 2, 0}},
                                         {2, W{71, 1}.str("row")},
                                         {3, W{83, 1, 5, 1, 9}},
                                         {4, W{0x85, 1, 7}},
                                         {5, W{85, 1, 1}.add(tByte(1)).add(tNull())},
                                         {6, W{10}.zigzag(-123456789012LL)},
                                         {7, W{24, 9, 0}},
                                         {8, W{25, 9, 0, 0, 8, 0}},
                                         {252, tShort(151)}})));
}

}  // namespace

// Takes the output folder from the first argument, or else uses fuzz/corpus/parser relative to the
// working directory; create_directories makes any missing parents and does nothing when the folder
// exists.
int main(int argc, char** argv) {
  const std::filesystem::path dir = argc > 1 ? argv[1] : "fuzz/corpus/parser";
  std::filesystem::create_directories(dir);
  // The seeds below reuse these four messages: alone, several in one datagram, or, for offers, cut
  // into fragments.
  auto health = message(4, eventBody(1, params({{0, tInt(1234)}, {1, tInt(-50)}, {2, tFloat(880.5f)},
                                                {3, tInt(4321)}, {252, tShort(6)}})));
  auto move = message(4, eventBody(3, params({{0, tInt(99)}, {1, tBytes(std::vector<std::uint8_t>(30, 7))}})));
  auto buy = message(2, requestBody(83, params({{1, W{10}.zigzag(1234567)}, {2, tInt(3)}, {253, tShort(83)}})));
  auto offers = message(3, responseBody(81, 0, tNull(),
                                        params({{0, W{71, 2}.str(R"({"Id":1,"UnitPriceSilver":100})")
                                                        .str(R"({"Id":2,"UnitPriceSilver":200})")},
                                                {253, tShort(81)}})));
  // The fragment seeds carry the encoded offers response; frag builds piece i with big's full size
  // as its total length and the bytes big[off, off + len) as its payload.
  std::vector<std::uint8_t> big(offers.vec());
  auto frag = [&](int i, int off, int len) {
    return fragment(42, 3, i, static_cast<std::int32_t>(big.size()), off, std::span(big).subspan(off, len));
  };
  // The last piece takes the remainder, so the three pieces cover big exactly: for 100 bytes,
  // third is 33 and rest 34, giving pieces at 0, 33 and 66.
  const int third = static_cast<int>(big.size() / 3);
  const int rest = static_cast<int>(big.size()) - 2 * third;

  // Each entry becomes one file named by its first element; the fragment seeds send the pieces in
  // order, out of order with piece 0 repeated, and with a second fragment whose stated total of 10
  // is smaller than all of big, which it carries.
  const std::vector<std::pair<std::string, W>> files = {
      {"event_health", framed({datagram({reliable(health)})})},
      {"event_odd_floats",
       framed({datagram({reliable(message(4, eventBody(1, params({{0, tFloat(-2.73438f)}, {1, W{6}.f64(1.22427e164)},
                                                                  {2, W{69, 1}.f32(-1e30f)}, {252, tShort(7)}}))))})})},
      {"event_move_unreliable", framed({datagram({unreliable(move)})})},
      {"request_buy", framed({datagram({reliable(buy)})})},
      {"response_offers", framed({datagram({reliable(offers)})})},
      {"several_commands", framed({datagram({ack(), reliable(health), unreliable(move), reliable(buy)})})},
      {"fragments_in_order", framed({datagram({frag(0, 0, third)}), datagram({frag(1, third, third)}),
                                     datagram({frag(2, 2 * third, rest)})})},
      {"fragments_out_of_order_dup", framed({datagram({frag(2, 2 * third, rest)}), datagram({frag(0, 0, third)}),
                                             datagram({frag(0, 0, third)}), datagram({frag(1, third, third)})})},
      {"fragment_overrun", framed({datagram({frag(0, 0, third)}), datagram({fragment(42, 3, 1, 10, 5, big)})})},
      {"encrypted_flag", framed({datagram({reliable(health)}, 1)})},
      {"encrypted_response", framed({datagram({reliable(message(0x83, W{1, 2, 3, 4}))})})},
      {"disconnect", framed({datagram({disconnect(), reliable(health)})})},
      {"all_types", framed({datagram({reliable(allTypes())})})},
      {"malformed_short", framed({W{0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0}})},
      {"malformed_length", framed({datagram({commandHeader(6, 11), reliable(health)}),
                                   datagramClaiming(4, {reliable(buy)})})},
      // Dictionaries whose values are dictionaries, as Photon's writer sends them.
      {"dict_of_dicts", framed({datagram({reliable(message(4, eventBody(5, params({
                            {1, W{0x14, 0x03, 0x14, 0x03, 0x09, 0x01, 0x01, 0x03, 0x09, 0x01, 0x02, 0x06}},
                            {252, tByte(5)}}))))})})},
      {"dict_of_untyped_dicts", framed({datagram({reliable(message(4, eventBody(5, params({
                                    {252, tByte(5)},
                                    {1, W{0x14, 0x07, 0x14, 0x00, 0x00, 0x01, 0x01, 'a', 0x00, 0x00, 0x01, 0x07, 0x01,
                                          'k', 0x0b, 0x07}}}))))})})},
      {"dict_array_of_dicts", framed({datagram({reliable(message(4, eventBody(5, params({
                                  {252, tByte(5)},
                                  {1, W{0x54, 0x03, 0x14, 0x03, 0x03, 0x01, 0x01, 0x01, 0x03, 0x03, 0x01, 0x02,
                                        0x03}}}))))})})},
      {"deep_nesting", [] {
         // Forty copies of the same two-byte prefix come before a single int, so the value is
         // nested as deeply as the seed's name says.
         W v;
         for (int i = 0; i < 40; ++i) v.raw({23, 1});
         v.add(tInt(1));
         return framed({datagram({reliable(message(4, eventBody(1, params({{0, v}, {252, tShort(1)}}))))})});
       }()},
  };
  // Binary mode keeps the bytes unchanged on Windows, and an existing file of the same name is
  // truncated and rewritten.
  for (const auto& [name, bytes] : files) {
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.vec().data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::printf("wrote %zu files to %s\n", files.size(), dir.c_str());
  return 0;
}
