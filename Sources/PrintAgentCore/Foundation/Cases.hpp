#pragma once
// is<T>() and as<T>() for a class whose value is one of several cases with payloads of their
// own: the class keeps them in a std::variant and gives it out with value().
#include <variant>

namespace orvane {

template <class Self>
class CaseAccess {
 public:
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(self().value());
  }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&self().value());
  }

 private:
  const Self& self() const { return static_cast<const Self&>(*this); }
};

}  // namespace orvane
