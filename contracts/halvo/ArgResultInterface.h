// ArgResultInterface: one argument or one result of a method. An argument
// collects the input value(s): on an array-valued argument, Clear() empties it
// and each SetValue/AddComplex appends one element; on a scalar argument
// SetValue replaces the value. A result holds what the last Invoke delivered.
// Array-valued entries are ArrayArgResult. Not thread-safe.
#pragma once

#include <memory>
#include <string>

#include "HalvoValue.h"
#include "halvo_export.h"

namespace halvo {
struct ArgData;
class ModelBuilder;
}  // namespace halvo

class HALVO_EXPORT ArgResultInterface {
 public:
  virtual ~ArgResultInterface();
  ArgResultInterface(const ArgResultInterface&) = delete;
  ArgResultInterface& operator=(const ArgResultInterface&) = delete;

  // e.g. "Double", "Int32[]", "Complex[]", "Bool", "Byte[]", "String", "Object".
  const std::string& TypeName() const;
  bool IsArray() const;
  // True when the entry is of `kind`; `variant` 0 accepts every variant of it.
  // Kind 2 marks arguments of native libraries.
  bool IsKind(int kind, int variant) const;
  bool IsInputOnly() const;

  void Clear();
  void SetValue(const char* text);  // null stores the empty text
  void SetValue(double value);
  void SetValue(int value);
  void SetValue(unsigned char value);
  void SetValue(bool value);
  void SetValue(double re, double im);
  void AddComplex(double re, double im);

  // The value as text; an array as its element texts joined by ",".
  std::string ValueText() const;
  // Parts of a complex value (a real value: itself and 0).
  double RealPart() const;
  double ImagPart() const;
  // Element count of an array value; 1 for a scalar, 0 when empty.
  int ElementCount() const;

 protected:
  explicit ArgResultInterface(std::unique_ptr<halvo::ArgData> data);
  halvo::ArgData& data() const { return *d_; }

 private:
  friend class halvo::ModelBuilder;
  std::unique_ptr<halvo::ArgData> d_;
};

// An array-valued argument or result: its elements as texts, and for kind-2
// results a native buffer.
class HALVO_EXPORT ArrayArgResult : public ArgResultInterface {
 public:
  ~ArrayArgResult() override;

  size_t NumElementTexts() const;
  // REQUIRES: index < NumElementTexts(); otherwise throws a std::string.
  const std::string& ElementTextAt(size_t index) const;
  // Kind-2 results: the elements as one contiguous range (type kNone when the
  // value has no native form). Valid until the next Invoke or Clear.
  halvo::NativeRange NativeValues() const;
  // Kind-2 results: answers true once, handing over `*buffer`, made with
  // new[] of the element type of `type` (double, int or unsigned char), and
  // its element count in `*count`, when the result holds its elements of
  // `type` in such a buffer of its own and no hook is installed; the caller
  // then owns it and frees it with delete[] of that type, and the result's
  // native range is empty from then on. False, with nothing changed,
  // otherwise (the elements are to be copied from NativeValues()).
  bool TakeNativeBuffer(halvo::NativeType type, void** buffer, size_t* count);
  // Arguments: appends the elements of `values` (kDouble, kInt32, kComplex
  // or kByte) as SetValue of each (AddComplex for complex pairs) would,
  // copied at once; the range may be released afterwards. Other types
  // append nothing.
  void SetNativeValues(const halvo::NativeRange& values);

 private:
  friend class halvo::ModelBuilder;
  explicit ArrayArgResult(std::unique_ptr<halvo::ArgData> data);
};

// A complex-valued scalar argument or result, and the complex text splitter.
class HALVO_EXPORT ComplexArgResult : public ArgResultInterface {
 public:
  ~ComplexArgResult() override;

  // Splits a complex text into its real and imaginary texts. Accepted:
  // "a", "bi", "a+bi", "a-bi", "(a, b)" and "(a,b)"; the imaginary text keeps
  // its sign and unit letter ("+2.5i"), the pair form gives it bare ("2.5").
  // Answers false, leaving both texts empty, for anything else.
  static bool ParseVal(const std::string& text, std::string& real, std::string& imag);

 private:
  friend class halvo::ModelBuilder;
  explicit ComplexArgResult(std::unique_ptr<halvo::ArgData> data);
};
