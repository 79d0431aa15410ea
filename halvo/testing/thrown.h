// Thrown(f): what calling f threw, as one comparable text, so that tests can
// tell a std::string from a character text from anything else:
//   "string:<text>", "text:<characters>", "int:<n>", "out_of_range:<what>",
//   "bad_alloc", "exception:<what>", "other", or "nothing".
#pragma once

#include <new>
#include <stdexcept>
#include <string>

namespace halvo {
namespace testing {

template <class F>
std::string Thrown(F&& f) {
  try {
    f();
  } catch (const std::string& s) {
    return "string:" + s;
  } catch (const char* t) {
    return std::string("text:") + (t != nullptr ? t : "(null)");
  } catch (int n) {
    return "int:" + std::to_string(n);
  } catch (const std::out_of_range& e) {
    return std::string("out_of_range:") + e.what();
  } catch (const std::bad_alloc&) {
    return "bad_alloc";
  } catch (const std::exception& e) {
    return std::string("exception:") + e.what();
  } catch (...) {
    return "other";
  }
  return "nothing";
}

}  // namespace testing
}  // namespace halvo
