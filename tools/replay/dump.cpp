/*
 * Renders Photon messages and values as one-line JSON for the replay's --dump output. Every value
 * is written as an object tagged with its wire kind, such as {"int32":5} or {"list":[...]}, so
 * kinds that plain JSON would merge stay apart. Nested requests, responses and events recurse
 * through AppendValue and AppendParams. DumpHandler gets each decoded message, builds it in line_
 * with begin, the message's fields and end, and passes the finished line to the emit callback.
 * Strings pass through AppendJsonString, which replaces ill-formed UTF-8 so the output stays valid
 * UTF-8.
 */
#include "replay/dump.h"

#include <charconv>
#include <cmath>
#include <type_traits>
#include <variant>

#include "photon/evcodes_gen.h"
#include "photon/opcodes_gen.h"

namespace orv::replay {

using namespace orv::photon;

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes two lowercase digits per byte, high nibble first, inside quotes. Bytes {0x0a, 0xff} give
// "0aff", and no bytes give "".
void appendHex(std::string& out, const Bytes& bytes) {
  out += '"';
  for (std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  out += '"';
}

template <class T>
void appendInt(std::string& out, T x) {
  // 24 characters cover any 64-bit integer: at most 20 digits plus a sign.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, x);
  out.append(buf, r.ptr);
}

template <class F>
void appendFloat(std::string& out, F x) {
  // JSON has no number form for NaN or the infinities, so these become quoted strings.
  if (std::isnan(x)) {
    out += "\"NaN\"";
  } else if (std::isinf(x)) {
    out += x > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  } else {
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, x);  // shortest round-trip form of F
    out.append(buf, r.ptr);
  }
}

void appendCustom(std::string& out, const CustomData& c) {
  out += "{\"custom\":";
  appendInt(out, static_cast<unsigned>(c.TypeCode));
  out += ",\"data\":";
  appendHex(out, c.Data);
  out += '}';
}

void appendTableBody(std::string& out, const Table& t) {
  // Entries become [key, value] pairs instead of object members because keys are themselves Photon
  // values of any kind, not only strings. The order is that of t.entries.
  out += "{\"table\":[";
  bool first = true;
  for (const auto& [k, v] : t.entries) {
    if (!first) out += ',';
    first = false;
    out += '[';
    AppendValue(out, k);
    out += ',';
    AppendValue(out, v);
    out += ']';
  }
  out += "]}";
}

// The shared comma-separated list writer; each writes one element into out.
template <class T, class F>
void appendArray(std::string& out, const std::vector<T>& items, F&& each) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    each(item);
  }
  out += ']';
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    // Well-formed UTF-8 sequences (Unicode table 3-7); anything else is
    // replaced, one U+FFFD per maximal ill-formed subpart.
    int need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // C0, C1, F5 to FF and stray continuation bytes 80 to BF match no branch. They keep need at 0
    // and are replaced one byte at a time.
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      // The narrowed second-byte ranges reject overlong forms (E0, F0), UTF-16 surrogates (ED) and
      // code points above U+10FFFF (F4). After the second byte, the range goes back to 80 to BF.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    std::size_t j = i + 1;
    bool ok = need > 0;
    for (int k = 0; ok && k < need; ++k, ++j) {
      // The loop stops at the first out-of-range byte, or at the end of the input, without
      // consuming it, so bytes i to j form one maximal ill-formed subpart. For example E2 82 41
      // gives one U+FFFD for E2 82, and then 'A' is read as its own character.
      if (j >= n || p[j] < lo || p[j] > hi) {
        ok = false;
        break;
      }
      lo = 0x80;
      hi = 0xBF;
    }
    if (ok) {
      out.append(s.data() + i, j - i);
    } else {
      // This is U+FFFD encoded in UTF-8.
      out += "\xEF\xBF\xBD";
    }
    // j is always at least i + 1, so each pass moves forward and the loop ends.
    i = j;
  }
  out += '"';
}

// These wrappers fix appendFloat's type, so a float prints in its own shortest float form rather
// than widened to double.
void AppendFloat32(std::string& out, float x) { appendFloat(out, x); }
void AppendFloat64(std::string& out, double x) { appendFloat(out, x); }

void AppendValue(std::string& out, const PhotonValue& value) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // Each branch writes the value as an object whose single key names its wire kind; for
        // example, an int16 of -3 becomes {"int16":-3}. Null and bool are written as bare JSON.
        if constexpr (std::is_same_v<T, Null>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::uint8_t>) {
          out += "{\"uint8\":";
          appendInt(out, static_cast<unsigned>(x));
          out += '}';
        } else if constexpr (std::is_same_v<T, std::int16_t>) {
          out += "{\"int16\":";
          appendInt(out, static_cast<int>(x));
          out += '}';
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
          out += "{\"int32\":";
          appendInt(out, x);
          out += '}';
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += "{\"int64\":";
          appendInt(out, x);
          out += '}';
        } else if constexpr (std::is_same_v<T, float>) {
          out += "{\"float32\":";
          appendFloat(out, x);
          out += '}';
        } else if constexpr (std::is_same_v<T, double>) {
          out += "{\"float64\":";
          appendFloat(out, x);
          out += '}';
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += "{\"string\":";
          AppendJsonString(out, x);
          out += '}';
        } else if constexpr (std::is_same_v<T, Bytes>) {
          out += "{\"bytes\":";
          appendHex(out, x);
          out += '}';
        } else if constexpr (std::is_same_v<T, BoolList>) {
          // Bool list items are bare true or false, not tagged one by one.
          out += "{\"bools\":[";
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i > 0) out += ',';
            out += x[i] ? "true" : "false";
          }
          out += "]}";
        } else if constexpr (std::is_same_v<T, ValueList>) {
          out += "{\"list\":";
          appendArray(out, x, [&out](const PhotonValue& e) { AppendValue(out, e); });
          out += '}';
        } else if constexpr (std::is_same_v<T, CustomData>) {
          appendCustom(out, x);
        } else if constexpr (std::is_same_v<T, CustomList>) {
          out += "{\"customs\":";
          appendArray(out, x, [&out](const CustomData& c) { appendCustom(out, c); });
          out += '}';
        } else if constexpr (std::is_same_v<T, Table>) {
          appendTableBody(out, x);
        } else if constexpr (std::is_same_v<T, TableList>) {
          out += "{\"tables\":";
          appendArray(out, x, [&out](const Table& t) { appendTableBody(out, t); });
          out += '}';
        } else if constexpr (std::is_same_v<T, Box<OperationRequest>>) {
          out += "{\"request\":{\"code\":";
          appendInt(out, static_cast<int>(x->code));
          out += ",\"params\":";
          AppendParams(out, x->params);
          out += "}}";
        } else if constexpr (std::is_same_v<T, Box<OperationResponse>>) {
          out += "{\"response\":{\"code\":";
          appendInt(out, static_cast<int>(x->code));
          out += ",\"returnCode\":";
          appendInt(out, static_cast<int>(x->returnCode));
          out += ",\"debugMessage\":";
          AppendJsonString(out, x->debugMessage);
          out += ",\"params\":";
          AppendParams(out, x->params);
          out += "}}";
        } else {
          // The last branch asserts at compile time, so adding a PhotonValue kind without a dump
          // form fails to build.
          static_assert(std::is_same_v<T, Box<EventData>>, "every value kind has a dump form");
          out += "{\"event\":{\"code\":";
          appendInt(out, static_cast<unsigned>(x->code));
          out += ",\"params\":";
          AppendParams(out, x->params);
          out += "}}";
        }
      },
      value.v);
}

// Keys become quoted decimal strings because JSON object keys must be strings: key 252 holding
// int32 7 gives {"252":{"int32":7}}. The order is that of Entries().
void AppendParams(std::string& out, const ParameterTable& params) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : params.Entries()) {
    if (!first) out += ',';
    first = false;
    out += '"';
    appendInt(out, static_cast<unsigned>(key));
    out += "\":";
    AppendValue(out, value);
  }
  out += '}';
}

std::string ValueJson(const PhotonValue& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

// Writes the parser's verdict for one datagram; with --dump it follows that datagram's message
// lines.
std::string StatusLine(std::uint64_t datagram, PacketStatus status) {
  std::string out = "{\"datagram\":";
  appendInt(out, datagram);
  out += ",\"status\":";
  AppendJsonString(out, PacketStatusName(status));
  out += '}';
  return out;
}

void DumpHandler::begin(std::string_view type, std::int16_t code, std::string_view name) {
  // Clears the previous message, so each emit gets only the current line. type is copied without
  // escaping, and the three handlers pass it only fixed words.
  line_.clear();
  line_ += "{\"datagram\":";
  appendInt(line_, datagram_);
  line_ += ",\"type\":\"";
  line_ += type;
  line_ += "\",\"code\":";
  appendInt(line_, static_cast<int>(code));
  line_ += ",\"name\":";
  AppendJsonString(line_, name);
}

void DumpHandler::end() {
  // A zero count writes no field. trailing_ is reset after being written, so it does not carry
  // over into the next message's line.
  if (trailing_ != 0) {
    line_ += ",\"trailingBytes\":";
    appendInt(line_, trailing_);
    trailing_ = 0;
  }
  line_ += '}';
  // The finished line goes to emit_, and line_ is kept for reuse by the next begin.
  emit_(line_);
}

void DumpHandler::HandleEvent(EventCode code, ParameterTable& params) {
  begin("event", code, EventCodeString(code));
  line_ += ",\"params\":";
  AppendParams(line_, params);
  end();
}

void DumpHandler::HandleRequest(OperationCode code, ParameterTable& params) {
  begin("request", code, OperationCodeString(code));
  line_ += ",\"params\":";
  AppendParams(line_, params);
  end();
}

// A response also carries returnCode and debugMessage, written between the name and the params.
void DumpHandler::HandleResponse(OperationCode code, std::int16_t returnCode, const std::string& debugMessage,
                                 ParameterTable& params) {
  begin("response", code, OperationCodeString(code));
  line_ += ",\"returnCode\":";
  appendInt(line_, static_cast<int>(returnCode));
  line_ += ",\"debugMessage\":";
  AppendJsonString(line_, debugMessage);
  line_ += ",\"params\":";
  AppendParams(line_, params);
  end();
}

}  // namespace orv::replay
