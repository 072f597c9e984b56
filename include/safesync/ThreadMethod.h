// TThreadMethod: a reference to a parameterless member function bound to its object.
//
// Two words, the code and the object, and nothing else: it is trivially copyable, so it can be
// stored in a request, copied into a local and compared without any allocation or locking. It
// owns nothing; whoever makes one keeps the object alive until every call through it has ended.
//
//   TThreadMethod m = TThreadMethod::Bind<&TMyThread::DoWork>(this);
//   m();  // calls this->DoWork()
//
// `Bind` takes a member function with no parameters that returns void, `const` and `noexcept`
// ones included; the object is a pointer to its class (to a const object for a const member).
// Anything else is refused at compile time with a message that says so. To run something else
// on the main thread, a lambda say, hand the callable itself to `Synchronize` or
// `SafeSynchronize`, which refer to it for the length of the call (see `RefTo` below) and return
// what it returns (`int N = SafeSynchronize([&] { return Model.size(); });`).
//
// Any thread may copy or call a method reference; what the method itself may touch is the
// concern of the code that calls it (Synchronize calls it on the main thread).
#pragma once

#include <concepts>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace safesync {

struct TThreadMethod {
 private:
  // What Bind can take, and the class the object must be of (const for a const member).
  template <class>
  struct MemberOf {
    static constexpr bool kBindable = false;
    using Class = void;
  };
  template <class C>
  struct MemberOf<void (C::*)()> {
    static constexpr bool kBindable = true;
    using Class = C;
  };
  template <class C>
  struct MemberOf<void (C::*)() noexcept> : MemberOf<void (C::*)()> {};
  template <class C>
  struct MemberOf<void (C::*)() const> {
    static constexpr bool kBindable = true;
    using Class = const C;
  };
  template <class C>
  struct MemberOf<void (C::*)() const noexcept> : MemberOf<void (C::*)() const> {};

 public:
  using TCode = void (*)(void* Object);

  TCode Code = nullptr;  // a small thunk that calls the member function
  void* Data = nullptr;  // the object the member function is bound to

  template <auto Method>
  static TThreadMethod Bind(typename MemberOf<decltype(Method)>::Class* Object);

  bool IsEmpty() const { return Code == nullptr && Data == nullptr; }
  void operator()() const { Code(Data); }
  friend bool operator==(const TThreadMethod&, const TThreadMethod&) = default;
};

template <auto Method>
TThreadMethod TThreadMethod::Bind(typename MemberOf<decltype(Method)>::Class* Object) {
  using Member = MemberOf<decltype(Method)>;
  static_assert(Member::kBindable,
                "TThreadMethod::Bind takes a member function with no parameters that returns "
                "void (it may be const or noexcept), as in Bind<&TMyThread::DoWork>(this); "
                "for anything else pass a lambda to Synchronize or SafeSynchronize");
  if constexpr (Member::kBindable) {
    using Class = typename Member::Class;
    // Stored without const, given back with it: the thunk calls a const member on a const object.
    return TThreadMethod{[](void* Self) { (static_cast<Class*>(Self)->*Method)(); },
                         const_cast<void*>(static_cast<const void*>(Object))};
  } else {
    return {};
  }
}

static_assert(std::is_trivially_copyable_v<TThreadMethod>);
static_assert(sizeof(TThreadMethod) == 2 * sizeof(void*));

namespace thread_method_internal {

// What Synchronize and SafeSynchronize take besides a TThreadMethod: anything callable with no
// arguments. What it returns comes back to the caller (see CallThrough below).
template <class TCallable>
concept SyncCallable =
    std::invocable<TCallable&> && !std::same_as<std::remove_cvref_t<TCallable>, TThreadMethod>;

// What a synchronized call of `TCallable` returns: the callable's own result, without const.
template <class TCallable>
using SyncResult = std::remove_cv_t<std::invoke_result_t<TCallable&>>;

// A TThreadMethod that refers to `Callable` where it is: no copy, no allocation, whatever its
// size. Only for a call that BLOCKS until the method has run (Synchronize, SafeSynchronize):
// the callable lives on the caller's stack, or is a temporary of the calling expression, for
// that whole time, and nothing keeps the reference after the call has returned.
template <class TObject>
TThreadMethod RefTo(TObject& Callable) {
  static_assert(!std::is_function_v<TObject>, "refer to a plain function through a pointer");
  return TThreadMethod{[](void* Self) { (*static_cast<TObject*>(Self))(); },
                       const_cast<void*>(static_cast<const void*>(std::addressof(Callable)))};
}

// Hands `Use` a TThreadMethod that calls `Callable`, for as long as `Use` runs. A plain function
// is called through a pointer to it kept here, since a function has no object address to store.
template <class TCallable, class TUse>
void WithMethodFor(TCallable& Callable, TUse&& Use) {
  if constexpr (std::is_function_v<TCallable>) {
    TCallable* const Function = &Callable;
    Use(RefTo(Function));
  } else {
    Use(RefTo(Callable));
  }
}

// Calls `Callable` through `Use`, as WithMethodFor does, and gives back what it returned. The
// result is built, on the main thread, in a slot on this stack frame, which lives until the
// blocking `Use` has returned, and is then moved out to the caller: no copy to the heap, so a
// result needs no default constructor and may be move-only. A callable that raises leaves the
// slot empty and its exception comes out of `Use`, so the slot is read only after a return.
template <class TCallable, class TUse>
SyncResult<TCallable> CallThrough(TCallable& Callable, TUse&& Use) {
  using TResult = std::invoke_result_t<TCallable&>;
  constexpr bool kReference = std::is_reference_v<TResult>;
  static_assert(!kReference,
                "Synchronize and SafeSynchronize return a value, not a reference: the callable "
                "returns a reference to something the main thread may change once the call has "
                "returned; return a copy (-> T, or drop decltype(auto))");
  constexpr bool kMovable =
      kReference || std::is_void_v<TResult> || std::is_move_constructible_v<SyncResult<TCallable>>;
  static_assert(kMovable,
                "Synchronize and SafeSynchronize move the callable's result to the worker: the "
                "type it returns must be movable");
  if constexpr (std::is_void_v<TResult>) {
    WithMethodFor(Callable, Use);
  } else if constexpr (!kReference && kMovable) {
    std::optional<SyncResult<TCallable>> Slot;
    auto Fill = [&Callable, &Slot] { Slot.emplace(std::invoke(Callable)); };
    Use(RefTo(Fill));
    return std::move(*Slot);
  } else {
    std::abort();  // refused above; never compiled into a program
  }
}

}  // namespace thread_method_internal

}  // namespace safesync
