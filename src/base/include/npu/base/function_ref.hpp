// `FunctionRef<R(Args...)>`: a non-owning reference to something callable,
// two pointers wide, for callbacks that must not allocate (a visitor over an
// operator's tensors). It refers to the callable it was made from and must not
// outlive it: take it as a parameter, never store it.
#pragma once

#include <type_traits>
#include <utility>

namespace npu::base {

template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_object_v<std::remove_reference_t<F>> &&
             std::is_invocable_r_v<R, std::remove_reference_t<F>&, Args...>)
  FunctionRef(F&& f) noexcept  // NOLINT: implicit, as a callable parameter
      : object_(const_cast<void*>(static_cast<const void*>(&f))), call_(&invoke<std::remove_reference_t<F>>) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  template <class F>
  static R invoke(void* object, Args... args) {
    return static_cast<R>((*static_cast<F*>(object))(std::forward<Args>(args)...));
  }

  void* object_;
  R (*call_)(void*, Args...);
};

}  // namespace npu::base
