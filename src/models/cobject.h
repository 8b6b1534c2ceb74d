// The interfaces through which the generic record handler reaches every stored kind.
//
// A stored kind is a plain record struct that derives from CObjectOf<Kind> and overrides
// the operations and checks it offers; the ones it does not offer keep the defaults below
// (an error, or "no"), which the route table never reaches. The handler sees only CObject:
// it calls the operations, and walks the record itself through Desc() and Self() to bind
// and write it.
//
// A record is used by one request at a time; nothing here is shared between threads except
// the descriptors, which are read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/descriptor.h"
#include "utils/error.h"
#include "utils/result.h"

namespace orbisca::models {

struct User;

// The result of ReadAll: a list of records of one described type, or no list at all.
// No list (JSON null) and an empty list ([]) are different answers. Copies share the rows.
class Listing {
 public:
  // No result: written as null.
  Listing() = default;

  template <class T>
  static Listing Of(std::optional<std::vector<T>> rows) {
    Listing l;
    l.desc_ = &T::Describe();
    auto held = std::make_shared<std::optional<std::vector<T>>>(std::move(rows));
    l.list_ = held.get();
    l.ops_ = db::detail::ListOpsOf<T>();
    l.holder_ = std::move(held);
    return l;
  }

  // Descriptor of the elements; nullptr for a default-made Listing.
  const db::Descriptor* descriptor() const { return desc_; }
  bool is_null() const { return ops_ == nullptr || ops_->is_null(list_); }
  size_t size() const { return ops_ == nullptr ? 0 : ops_->size(list_); }
  // Element i < size(), a record of descriptor().
  const void* at(size_t i) const { return ops_->at(list_, i); }

  // The rows as their own type, or nullptr when they are of another type.
  template <class T>
  const std::optional<std::vector<T>>* As() const {
    if (desc_ != &T::Describe()) return nullptr;
    return static_cast<const std::optional<std::vector<T>>*>(list_);
  }

 private:
  const db::Descriptor* desc_ = nullptr;
  void* list_ = nullptr;  // the std::optional<std::vector<T>> owned by holder_
  const db::ListOps* ops_ = nullptr;
  std::shared_ptr<const void> holder_;
};

// The operations of a stored kind. Create, ReadOne and Update leave their result in the
// record on which they are called.
class CRUDable {
 public:
  virtual ~CRUDable() = default;
  virtual Error Create(const User& actor);
  virtual Error Delete();
  // The records the actor may see, filtered by the search text and cut to the page.
  virtual Result<Listing> ReadAll(const std::string& search, const User& actor, int64_t page);
  virtual Error ReadOne();
  virtual Error Update();

 protected:
  CRUDable() = default;
  CRUDable(const CRUDable&) = default;
  CRUDable(CRUDable&&) = default;
  CRUDable& operator=(const CRUDable&) = default;
  CRUDable& operator=(CRUDable&&) = default;
};

// The checks of a stored kind against the acting user.
class Rights {
 public:
  virtual ~Rights() = default;
  virtual bool CanCreate(const User& actor);
  virtual bool CanDelete(const User& actor);
  virtual bool CanRead(const User& actor);
  virtual bool CanUpdate(const User& actor);
  virtual bool CanWrite(const User& actor);
  virtual bool IsAdmin(const User& actor);

 protected:
  Rights() = default;
  Rights(const Rights&) = default;
  Rights(Rights&&) = default;
  Rights& operator=(const Rights&) = default;
  Rights& operator=(Rights&&) = default;
};

// What the generic handler works on: a record offering both, and the means to walk it.
class CObject : public CRUDable, public Rights {
 public:
  // The record's descriptor; Self() is the record that its fields point into.
  virtual const db::Descriptor& Desc() const = 0;
  virtual void* Self() = 0;
  const void* Self() const { return const_cast<CObject*>(this)->Self(); }
};

// Base of every stored kind T; supplies Desc() and Self() from T::Describe().
template <class T>
class CObjectOf : public CObject {
 public:
  const db::Descriptor& Desc() const override { return T::Describe(); }
  // The record itself: with two interface bases the CObject and the T addresses differ.
  void* Self() override { return static_cast<T*>(this); }
  using CObject::Self;
};

// The defaults of the operations that a kind does not offer.
inline Error NotOffered() { return Error("operation not offered by this kind"); }
inline Error CRUDable::Create(const User&) { return NotOffered(); }
inline Error CRUDable::Delete() { return NotOffered(); }
inline Result<Listing> CRUDable::ReadAll(const std::string&, const User&, int64_t) { return {Listing(), NotOffered()}; }
inline Error CRUDable::ReadOne() { return NotOffered(); }
inline Error CRUDable::Update() { return NotOffered(); }
inline bool Rights::CanCreate(const User&) { return false; }
inline bool Rights::CanDelete(const User&) { return false; }
inline bool Rights::CanRead(const User&) { return false; }
inline bool Rights::CanUpdate(const User&) { return false; }
inline bool Rights::CanWrite(const User&) { return false; }
inline bool Rights::IsAdmin(const User&) { return false; }

}  // namespace orbisca::models
