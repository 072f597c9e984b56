// TThreadMethod: a reference to a parameterless member function bound to its object.
//
// Two words, the code and the object, and nothing else: it is trivially copyable, so it can be
// stored in a request, copied into a local and compared without any allocation or locking. It
// owns nothing; whoever makes one keeps the object alive until every call through it has ended.
//
//   TThreadMethod m = TThreadMethod::Bind<&TMyThread::DoWork>(this);
//   m();  // calls this->DoWork()
//
// Any thread may copy or call a method reference; what the method itself may touch is the
// concern of the code that calls it (Synchronize calls it on the main thread).
#pragma once

#include <type_traits>

struct TThreadMethod {
 private:
  template <class>
  struct MemberOf;
  template <class C>
  struct MemberOf<void (C::*)()> {
    using Class = C;
  };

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
  using Class = typename MemberOf<decltype(Method)>::Class;
  return TThreadMethod{[](void* Self) { (static_cast<Class*>(Self)->*Method)(); }, Object};
}

static_assert(std::is_trivially_copyable_v<TThreadMethod>);
static_assert(sizeof(TThreadMethod) == 2 * sizeof(void*));
