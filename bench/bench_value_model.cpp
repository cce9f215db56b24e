// What the value model costs against a flat tape, on the health batches of a
// fight: each body is decoded (ReadBodyInto over the previous message, as
// the parser does) and its changes are walked with their causers the way the
// combat meter walks them, against a sketch decoder that writes 16-byte
// tagged slots (a list is a slot naming the range of its elements) and the
// same walk over the slots. The sketch knows only the type codes these
// bodies use; it is a yardstick for a change of the value model, not a
// decoder. "ns/msg" is the time per body; the "decode" variants leave out
// the walk.
//   bench_value_model [--benchmark_enable_random_interleaving=true --benchmark_repetitions=10]
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "photon/protocol18.h"
#include "photon/wire.h"

namespace {

using namespace orv::photon;
using namespace orv::photon::wire;

constexpr int kBodies = 3000;

// How a body carries its changes (key 2) and causers (key 6).
enum class Form {
  ObjectArrays,  // every element with its own type code, 10 to 40 a batch
  TypedArrays,   // a float array and a compressed long array, 8 a batch
};

std::vector<W> healthBodies(Form form) {
  std::mt19937 rng(7);
  std::vector<W> out;
  for (int m = 0; m < kBodies; ++m) {
    const std::uint64_t n = form == Form::ObjectArrays ? 10 + rng() % 31 : 8;
    W changes, causers;  // type codes: object array 23, float array 69, compressed long array 74
    changes.u8(form == Form::ObjectArrays ? 23 : 69).varint(n);
    causers.u8(form == Form::ObjectArrays ? 23 : 74).varint(n);
    for (std::uint64_t i = 0; i < n; ++i) {
      const float change = -static_cast<float>(rng() % 5000) - 0.25f;
      const std::int64_t causer = 400'000 + 37 * static_cast<std::int64_t>(rng() % 100);
      if (form == Form::ObjectArrays) {
        changes.u8(5);
        causers.u8(10);
      }
      changes.f32(change);
      causers.zigzag(causer);
    }
    out.push_back(eventBody(1, params({{0, tInt(123456)}, {1, tInt(1000)}, {2, changes}, {6, causers},
                                       {252, tShort(7)}})));
  }
  return out;
}

const std::vector<W>& bodies(Form form) {
  static const std::vector<W> objects = healthBodies(Form::ObjectArrays);
  static const std::vector<W> typed = healthBodies(Form::TypedArrays);
  return form == Form::ObjectArrays ? objects : typed;
}

// The meter's sums: an open-addressing table over the causer, as the combat
// meter keeps them.
class Sums {
 public:
  void Add(std::int64_t causer, double change) {
    if (change == 0 || !std::isfinite(change)) return;
    const double mag = std::fabs(change);
    const auto whole = static_cast<std::int64_t>(mag);
    const std::int64_t amount = whole + static_cast<std::int64_t>(mag - static_cast<double>(whole) >= 0.5);
    if (amount < 1) return;
    Slot& s = find(causer);
    (change < 0 ? s.damage : s.healing) += amount;
  }

 private:
  struct Slot {
    std::int64_t id = 0;
    std::int64_t damage = 0;
    std::int64_t healing = 0;
    bool used = false;
  };
  Slot& find(std::int64_t id) {
    for (std::size_t i = (static_cast<std::uint64_t>(id) * 0x9E3779B97F4A7C15ull) >> 55;; i = (i + 1) & 511) {
      Slot& s = slots_[i];
      if (s.used && s.id == id) return s;
      if (!s.used) {
        s.used = true;
        s.id = id;
        return s;
      }
    }
  }
  Slot slots_[512];
};

void report(benchmark::State& state, std::size_t perPass) {
  state.counters["ns/msg"] = benchmark::Counter(static_cast<double>(perPass * state.iterations()),
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ValueModel(benchmark::State& state, Form form, bool walk) {
  const auto& all = bodies(form);
  ParameterTable params;
  std::string debug;
  ValuePool pool;
  Sums sums;
  for (auto _ : state) {
    for (const auto& b : all) {
      Reader r(b.span());
      if (!ReadBodyInto(r, kBodyEvent, params, debug, &pool)) state.SkipWithError("not decoded");
      if (!walk) {
        benchmark::DoNotOptimize(params.size());
        continue;
      }
      const auto* changes = params.Get(2).Get<ValueList>();
      const auto* causers = params.Get(6).Get<ValueList>();
      auto next = causers->begin();
      for (const auto& v : *changes) {
        const float* f = v.Get<float>();
        if (f == nullptr) continue;
        std::int64_t causer = 0;
        while (next != causers->end()) {
          if (const auto* id = (next++)->Get<std::int64_t>()) {
            causer = *id;
            break;
          }
        }
        sums.Add(causer, *f);
      }
    }
  }
  benchmark::DoNotOptimize(sums);
  report(state, all.size());
}

// The sketch: one slot per value, a list's elements in the slots after the
// parameters'.
enum class SlotKind : std::uint8_t { Null, Int, Long, Short, Float, List };
struct Slot {
  SlotKind kind = SlotKind::Null;
  std::uint8_t key = 0;
  std::uint32_t count = 0;  // a list's elements
  union {
    std::int64_t i;
    double f;
    std::uint64_t first;  // a list's first element
  };
};
static_assert(sizeof(Slot) == 16);

class TapeDecoder {
 public:
  TapeDecoder(std::span<const std::uint8_t> body, std::vector<Slot>& tape)
      : p_(body.data()), end_(body.data() + body.size()), tape_(tape) {}

  // The body's code byte and parameters; tape[0, parameters) are the parameters.
  bool Body(std::size_t& parameters) {
    std::uint8_t code, n;
    if (!byte(code) || !byte(n)) return false;
    tape_.clear();
    tape_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      std::uint8_t type;
      if (!byte(tape_[i].key) || !byte(type) || !value(type, i)) return false;
    }
    parameters = n;
    return true;
  }

 private:
  bool byte(std::uint8_t& b) {
    if (p_ == end_) return false;
    b = *p_++;
    return true;
  }
  bool varint(std::uint64_t& v) {
    v = 0;
    for (int i = 0; i < 10 && p_ != end_; ++i) {
      const std::uint8_t b = *p_++;
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }
  bool zigzag(std::int64_t& out) {
    std::uint64_t u;
    if (!varint(u)) return false;
    out = static_cast<std::int64_t>((u >> 1) ^ (0ull - (u & 1)));
    return true;
  }
  bool float32(Slot& s) {
    if (end_ - p_ < 4) return false;
    float f;
    std::memcpy(&f, p_, 4);
    p_ += 4;
    s.kind = SlotKind::Float;
    s.f = f;
    return true;
  }
  // Room for a list of n elements after the slots so far; at is the list's slot.
  bool list(std::size_t at, std::uint64_t n, std::size_t width, std::size_t& first) {
    if (n * width > static_cast<std::size_t>(end_ - p_)) return false;
    first = tape_.size();
    tape_.resize(first + n);
    Slot& l = tape_[at];
    l.kind = SlotKind::List;
    l.count = static_cast<std::uint32_t>(n);
    l.first = first;
    return true;
  }
  bool value(std::uint8_t type, std::size_t at) {
    switch (type) {
      case 4: {  // short
        if (end_ - p_ < 2) return false;
        std::uint16_t x;
        std::memcpy(&x, p_, 2);
        p_ += 2;
        tape_[at].kind = SlotKind::Short;
        tape_[at].i = static_cast<std::int16_t>(x);
        return true;
      }
      case 5: return float32(tape_[at]);
      case 9:
      case 10: tape_[at].kind = type == 9 ? SlotKind::Int : SlotKind::Long; return zigzag(tape_[at].i);
      case 23: {  // object array
        std::uint64_t n;
        std::size_t first;
        if (!varint(n) || !list(at, n, 1, first)) return false;
        for (std::size_t i = first; i < first + n; ++i) {
          std::uint8_t t;
          if (!byte(t)) return false;
          if (t == 5) {
            if (!float32(tape_[i])) return false;
          } else if (t == 10) {
            tape_[i].kind = SlotKind::Long;
            if (!zigzag(tape_[i].i)) return false;
          } else if (!value(t, i)) {
            return false;
          }
        }
        return true;
      }
      case 69: {  // float array
        std::uint64_t n;
        std::size_t first;
        if (!varint(n) || !list(at, n, 4, first)) return false;
        for (std::size_t i = first; i < first + n; ++i) float32(tape_[i]);
        return true;
      }
      case 74: {  // compressed long array
        std::uint64_t n;
        std::size_t first;
        if (!varint(n) || !list(at, n, 1, first)) return false;
        for (std::size_t i = first; i < first + n; ++i) {
          tape_[i].kind = SlotKind::Long;
          if (!zigzag(tape_[i].i)) return false;
        }
        return true;
      }
      default: return false;
    }
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::vector<Slot>& tape_;
};

const Slot* findParameter(const std::vector<Slot>& tape, std::size_t parameters, std::uint8_t key) {
  for (std::size_t i = 0; i < parameters; ++i) {
    if (tape[i].key == key) return &tape[i];
  }
  return nullptr;
}

void BM_FlatTape(benchmark::State& state, Form form, bool walk) {
  const auto& all = bodies(form);
  std::vector<Slot> tape;
  tape.reserve(256);
  Sums sums;
  for (auto _ : state) {
    for (const auto& b : all) {
      std::size_t parameters = 0;
      if (!TapeDecoder(b.span(), tape).Body(parameters)) state.SkipWithError("not decoded");
      if (!walk) {
        benchmark::DoNotOptimize(tape.data());
        continue;
      }
      const Slot* changes = findParameter(tape, parameters, 2);
      const Slot* causers = findParameter(tape, parameters, 6);
      const Slot* next = tape.data() + causers->first;
      const Slot* end = next + causers->count;
      const Slot* v = tape.data() + changes->first;
      for (std::uint32_t i = 0; i < changes->count; ++i, ++v) {
        if (v->kind != SlotKind::Float) continue;
        std::int64_t causer = 0;
        while (next != end) {
          const Slot& id = *next++;
          if (id.kind == SlotKind::Long) {
            causer = id.i;
            break;
          }
        }
        sums.Add(causer, v->f);
      }
    }
  }
  benchmark::DoNotOptimize(sums);
  report(state, all.size());
}

BENCHMARK_CAPTURE(BM_ValueModel, object_arrays, Form::ObjectArrays, true);
BENCHMARK_CAPTURE(BM_FlatTape, object_arrays, Form::ObjectArrays, true);
BENCHMARK_CAPTURE(BM_ValueModel, object_arrays_decode, Form::ObjectArrays, false);
BENCHMARK_CAPTURE(BM_FlatTape, object_arrays_decode, Form::ObjectArrays, false);
BENCHMARK_CAPTURE(BM_ValueModel, typed_arrays, Form::TypedArrays, true);
BENCHMARK_CAPTURE(BM_FlatTape, typed_arrays, Form::TypedArrays, true);
BENCHMARK_CAPTURE(BM_ValueModel, typed_arrays_decode, Form::TypedArrays, false);
BENCHMARK_CAPTURE(BM_FlatTape, typed_arrays_decode, Form::TypedArrays, false);

}  // namespace

BENCHMARK_MAIN();
