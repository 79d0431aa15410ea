// State: a simulator parameter. Each kind names itself with type() and takes a
// new value from text with setCurrentValue(), which throws a std::string naming
// the parameter kind and the text when the text does not spell a value of that
// kind (the old value is then kept). Accepted syntax: see kernel/value_parsing.h.
// Thread-compatible.
#pragma once

#include <string>
#include <vector>

#include "Complex.h"
#include "simkernel_export.h"

class SIMKERNEL_EXPORT State {
 public:
  virtual ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // The kind: "INT", "FLOAT", "COMPLEX", "ENUMERATED", "INTARRAY",
  // "FLOATARRAY", "COMPLEXARRAY". Static text.
  virtual const char* type() const = 0;
  // Element count: 1 for scalar kinds.
  virtual int size() const;
  virtual void setCurrentValue(const char* text) = 0;

  const std::string& name() const { return name_; }

 protected:
  explicit State(const char* name);

 private:
  std::string name_;
};

class SIMKERNEL_EXPORT IntState : public State {
 public:
  explicit IntState(const char* name = "", int value = 0);
  const char* type() const override;
  void setCurrentValue(const char* text) override;
  operator int() const { return value_; }
  IntState& operator=(int v) {
    value_ = v;
    return *this;
  }

 private:
  int value_;
};

class SIMKERNEL_EXPORT FloatState : public State {
 public:
  explicit FloatState(const char* name = "", double value = 0.0);
  const char* type() const override;
  void setCurrentValue(const char* text) override;
  operator double() const { return value_; }
  FloatState& operator=(double v) {
    value_ = v;
    return *this;
  }

 private:
  double value_;
};

class SIMKERNEL_EXPORT ComplexState : public State {
 public:
  explicit ComplexState(const char* name = "", Complex value = Complex());
  const char* type() const override;
  void setCurrentValue(const char* text) override;
  operator Complex() const { return value_; }
  ComplexState& operator=(const Complex& v) {
    value_ = v;
    return *this;
  }

 private:
  Complex value_;
};

// A choice among named alternatives; the value is the index of the choice.
class SIMKERNEL_EXPORT EnumState : public State {
 public:
  // REQUIRES: choices non-empty and 0 <= initial < choices.size(), else throws std::string.
  EnumState(const char* name, std::vector<std::string> choices, int initial = 0);
  const char* type() const override;
  // Accepts a choice's name (exact, else with surrounding blanks removed) or
  // its index in decimal; a name wins over an index.
  void setCurrentValue(const char* text) override;
  int currentIntValue() const { return index_; }
  const std::string& currentName() const { return choices_[static_cast<size_t>(index_)]; }
  const std::vector<std::string>& choices() const { return choices_; }

 private:
  std::vector<std::string> choices_;
  int index_;
};

class SIMKERNEL_EXPORT IntArrayState : public State {
 public:
  explicit IntArrayState(const char* name = "", std::vector<int> values = {});
  const char* type() const override;
  int size() const override;
  // Replaces all elements; blank-separated, a trailing blank allowed, empty gives none.
  void setCurrentValue(const char* text) override;
  // REQUIRES: 0 <= i < size().
  int& operator[](int i) { return values_[static_cast<size_t>(i)]; }
  int operator[](int i) const { return values_[static_cast<size_t>(i)]; }

 private:
  std::vector<int> values_;
};

class SIMKERNEL_EXPORT FloatArrayState : public State {
 public:
  explicit FloatArrayState(const char* name = "", std::vector<double> values = {});
  const char* type() const override;
  int size() const override;
  void setCurrentValue(const char* text) override;
  double& operator[](int i) { return values_[static_cast<size_t>(i)]; }
  double operator[](int i) const { return values_[static_cast<size_t>(i)]; }

 private:
  std::vector<double> values_;
};

class SIMKERNEL_EXPORT ComplexArrayState : public State {
 public:
  explicit ComplexArrayState(const char* name = "", std::vector<Complex> values = {});
  const char* type() const override;
  int size() const override;
  void setCurrentValue(const char* text) override;
  Complex& operator[](int i) { return values_[static_cast<size_t>(i)]; }
  const Complex& operator[](int i) const { return values_[static_cast<size_t>(i)]; }

 private:
  std::vector<Complex> values_;
};
