// setCurrentValue of every parameter kind on arbitrary text. The first byte
// picks the kind (modulo the number of kinds); the rest, cut at the first
// NUL, is the text. What must hold of every text: it is taken whole or
// refused with a std::string (anything else thrown escapes and is a
// finding), a refused text leaves the old value, an accepted one reads back
// the same when printed and set again, and infinity comes only from a text
// that spells it.
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "State.h"
#include "fuzz/fuzz_check.h"

namespace {

// ---- Values compared bit for bit (a kept NaN is the same NaN) ----
std::string Bits(int v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); }
std::string Bits(double v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); }
std::string Bits(const Complex& v) { return Bits(v.real()) + Bits(v.imag()); }
template <class T>
std::string Bits(const std::vector<T>& values) {
  std::string out = Bits(static_cast<int>(values.size()));
  for (const T& v : values) out += Bits(v);
  return out;
}

// Equal as numbers, NaN equal to NaN (printing drops a NaN's payload).
bool Same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }
bool Same(int a, int b) { return a == b; }
bool Same(const Complex& a, const Complex& b) {
  return Same(a.real(), b.real()) && Same(a.imag(), b.imag());
}
template <class T>
bool Same(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    if (!Same(a[k], b[k])) return false;
  }
  return true;
}

// ---- Printing in the accepted syntax ----
std::string Print(int v) { return std::to_string(v); }
std::string Print(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}
std::string Print(const Complex& v) { return "(" + Print(v.real()) + ", " + Print(v.imag()) + ")"; }
template <class T>
std::string Print(const std::vector<T>& values) {
  std::string out;
  for (const T& v : values) out += Print(v) + " ";
  return out;
}

// ---- Infinity only when spelled ----
bool Finite(int) { return true; }
bool Finite(double v) { return !std::isinf(v); }
bool Finite(const Complex& v) { return Finite(v.real()) && Finite(v.imag()); }
template <class T>
bool Finite(const std::vector<T>& values) {
  for (const T& v : values) {
    if (!Finite(v)) return false;
  }
  return true;
}
bool SpellsInfinity(const char* text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("inf") != std::string::npos;
}

// Reads the value of a State kind as a plain value.
template <class S>
struct Reader;
template <>
struct Reader<IntState> {
  static int Get(const IntState& s) { return s; }
};
template <>
struct Reader<FloatState> {
  static double Get(const FloatState& s) { return s; }
};
template <>
struct Reader<ComplexState> {
  static Complex Get(const ComplexState& s) { return s; }
};
template <class S, class T>
std::vector<T> Elements(const S& s) {
  std::vector<T> out;
  for (int k = 0; k < s.size(); ++k) out.push_back(s[k]);
  return out;
}
template <>
struct Reader<IntArrayState> {
  static std::vector<int> Get(const IntArrayState& s) { return Elements<IntArrayState, int>(s); }
};
template <>
struct Reader<FloatArrayState> {
  static std::vector<double> Get(const FloatArrayState& s) {
    return Elements<FloatArrayState, double>(s);
  }
};
template <>
struct Reader<ComplexArrayState> {
  static std::vector<Complex> Get(const ComplexArrayState& s) {
    return Elements<ComplexArrayState, Complex>(s);
  }
};

// Answers whether the text was accepted.
bool Set(State& state, const char* text) {
  try {
    state.setCurrentValue(text);
    return true;
  } catch (const std::string& why) {
    FUZZ_CHECK(!why.empty());
    return false;
  }
}

template <class S>
void Exercise(S& state, const char* text, bool is_array) {
  const auto before = Reader<S>::Get(state);
  if (!Set(state, text)) {
    FUZZ_CHECK(Bits(Reader<S>::Get(state)) == Bits(before));
    return;
  }
  const auto after = Reader<S>::Get(state);
  if (is_array) {
    // Elements are at least one character, separated by blanks.
    FUZZ_CHECK(static_cast<size_t>(state.size()) <= (std::strlen(text) + 1) / 2);
  } else {
    FUZZ_CHECK(state.size() == 1);
  }
  if (!Finite(after)) FUZZ_CHECK(SpellsInfinity(text));
  S again("again");
  FUZZ_CHECK(Set(again, Print(after).c_str()));
  FUZZ_CHECK(Same(Reader<S>::Get(again), after));
}

void ExerciseEnum(const char* text) {
  static const std::vector<std::string> kChoices = {"2", "OFF", "ON", " AUTO ", ""};
  EnumState state("mode", kChoices, 1);
  const int before = state.currentIntValue();
  if (!Set(state, text)) {
    FUZZ_CHECK(state.currentIntValue() == before);
    return;
  }
  const int index = state.currentIntValue();
  FUZZ_CHECK(index >= 0 && static_cast<size_t>(index) < kChoices.size());
  // An exact name wins over everything else, the first of equal names.
  for (size_t k = 0; k < kChoices.size(); ++k) {
    if (kChoices[k] == text) {
      FUZZ_CHECK(static_cast<size_t>(index) == k);
      break;
    }
  }
}

void Run(uint8_t kind, const char* text) {
  switch (kind % 7) {
    case 0: {
      IntState s("count", 17);
      Exercise(s, text, false);
      break;
    }
    case 1: {
      FloatState s("gain", 2.5);
      Exercise(s, text, false);
      break;
    }
    case 2: {
      ComplexState s("pole", Complex(1.0, -1.0));
      Exercise(s, text, false);
      break;
    }
    case 3:
      ExerciseEnum(text);
      break;
    case 4: {
      IntArrayState s("taps", {1, 2, 3});
      Exercise(s, text, true);
      break;
    }
    case 5: {
      FloatArrayState s("weights", {0.5, -0.25});
      Exercise(s, text, true);
      break;
    }
    case 6: {
      ComplexArrayState s("zeros", {Complex(0.0, 1.0), Complex(2.0, 0.0)});
      Exercise(s, text, true);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::unique_ptr<char[]> text(new char[size]);
  if (size > 1) std::memcpy(text.get(), data + 1, size - 1);
  text[size - 1] = '\0';
  Run(data[0], text.get());
  return 0;
}
