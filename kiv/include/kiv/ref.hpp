// Intrusive, thread-safe reference counting for the core's immutable objects.
//
// Values, syntax nodes and function objects never change after they are built, so sharing one
// object between any number of holders is indistinguishable from copying it. Every such object
// derives from RefCounted<T> and is held through Ref<T>: one allocation per object, one pointer
// per handle, and a copy is one atomic increment.
//
//   ExprRef e = Expr::make(expr::Literal{Value::integer(1)});   // count 1
//   ExprRef f = e;                                              // count 2, nothing copied
//
// Increments are relaxed (a new handle can only come from an existing one); the decrement is
// acq_rel so that the thread that frees the object sees every write made through other handles.
//
// Freeing normally does not recurse: an object freed while another is being freed on the same
// thread is queued and freed by the outermost release, one after the other, so releasing the root
// of a tall tree or vector takes constant stack. Two cases free at once and so recurse once per
// level, at most kMaxHeight deep: after this thread's queue is gone (the thread is ending, past
// its own destructors), and when the queue cannot grow for lack of memory. A queue that a wide
// release made long is given back once that release ends.
#pragma once

#include <atomic>
#include <cassert>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace kiv {

namespace detail {
using Deleter = void (*)(const void*);
// Runs `deleter(object)` now, or queues it when this thread is already freeing objects; frees at
// once, recursing, when the queue is gone or cannot grow.
void reclaim(const void* object, Deleter deleter) noexcept;
// The entries this thread's queue keeps room for between releases (for tests).
std::size_t reclaim_queue_capacity() noexcept;
}  // namespace detail

// While it lives, objects released on this thread are freed before the release that drops
// them returns, instead of waiting behind a release that is already running. For host code run
// from inside a release (a finalizer), which may make and drop a great deal before it returns:
// what it drops must not pile up until the outer release resumes.
class ReleaseNow {
 public:
  ReleaseNow() noexcept;
  ~ReleaseNow();
  ReleaseNow(const ReleaseNow&) = delete;
  ReleaseNow& operator=(const ReleaseNow&) = delete;

 private:
  bool was_active_;
  std::uint32_t floor_;
};

template <class Derived>
class RefCounted {
 public:
  RefCounted() = default;
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;

  void retain() const noexcept { count_.fetch_add(1, std::memory_order_relaxed); }

  // The first reference to a new object: nobody else can see it yet, so a plain store will do.
  void retain_first() const noexcept { count_.store(1, std::memory_order_relaxed); }

  void release() const noexcept {
    // The last holder skips the atomic exchange: nobody else holds the object, so nobody can
    // count it up meanwhile, and the acquire load sees what earlier holders wrote before they
    // let go. Building and dropping a tree releases most nodes this way.
    std::uint32_t before = count_.load(std::memory_order_acquire);
    if (before == 1) {
      count_.store(0, std::memory_order_relaxed);
    } else {
      before = count_.fetch_sub(1, std::memory_order_acq_rel);
    }
    assert(before > 0 && "reference count went below zero");
    if (before == 1) {
      detail::reclaim(static_cast<const Derived*>(this),
                      [](const void* object) { delete static_cast<const Derived*>(object); });
    }
  }

  // Only meaningful to tests and assertions: other threads may change it at any moment.
  std::uint32_t use_count() const noexcept { return count_.load(std::memory_order_relaxed); }

 protected:
  // Objects die only through release() at a count of zero (or never, if immortal).
  ~RefCounted() { assert(count_.load(std::memory_order_relaxed) == 0 && "freed while still held"); }

 private:
  mutable std::atomic<std::uint32_t> count_{0};
};

template <class T>
class Ref {
 public:
  Ref() noexcept = default;
  Ref(std::nullptr_t) noexcept {}
  explicit Ref(T* object) noexcept : object_(object) {
    if (object_) object_->retain();
  }
  Ref(const Ref& other) noexcept : Ref(other.object_) {}
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  // From a handle to a derived (or less const) type: the pointer must convert implicitly.
  template <class U>
  requires std::convertible_to<U*, T*> Ref(Ref<U> other)
  noexcept : object_(other.detach()) {}
  ~Ref() {
    if (object_) object_->release();
  }

  Ref& operator=(Ref other) noexcept {
    swap(other);
    return *this;
  }
  void swap(Ref& other) noexcept { std::swap(object_, other.object_); }

  T* get() const noexcept { return object_; }
  T& operator*() const noexcept { return *object_; }
  T* operator->() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  // Identity, not equality: whether two handles hold the very same object. Values have no `==`
  // on purpose; equal contents in two objects are compared by the operators, never here.
  friend bool same_object(const Ref& a, const Ref& b) noexcept { return a.object_ == b.object_; }

  // The first handle to an object just made with new.
  static Ref adopt_new(T* object) noexcept {
    object->retain_first();
    Ref ref;
    ref.object_ = object;
    return ref;
  }

  // Hands the counted reference to the caller without releasing it.
  [[nodiscard]] T* detach() noexcept { return std::exchange(object_, nullptr); }

 private:
  T* object_ = nullptr;
};

template <class T, class... Args>
Ref<T> make_ref(Args&&... args) {
  return Ref<T>::adopt_new(new T(std::forward<Args>(args)...));
}

}  // namespace kiv
