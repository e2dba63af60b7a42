#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace corvanta {

// Tells observers that a property of a model changed, after the new value is stored. Observers
// run at once, on the thread that made the change (the model's main executor), in the order they
// subscribed; one may subscribe or end a subscription, its own included, while being told.
template <typename Key>
class ObservationRegistrar {
public:
  using Observer = std::function<void(Key)>;

  // Ends its subscription when destroyed; may outlive the registrar.
  class Subscription {
  public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&& other) noexcept {
      end();
      observers_ = std::move(other.observers_);
      id_ = other.id_;
      return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { end(); }

    void end() {
      if (const auto observers = observers_.lock()) {
        observers->erase(id_);
      }
      observers_.reset();
    }

  private:
    friend class ObservationRegistrar;
    Subscription(std::weak_ptr<std::map<std::uint64_t, std::shared_ptr<Observer>>> observers, std::uint64_t id)
        : observers_(std::move(observers)), id_(id) {}

    std::weak_ptr<std::map<std::uint64_t, std::shared_ptr<Observer>>> observers_;
    std::uint64_t id_ = 0;
  };

  [[nodiscard]] Subscription observe(Observer observer) {
    const auto id = nextID_++;
    observers_->emplace(id, std::make_shared<Observer>(std::move(observer)));
    return Subscription(observers_, id);
  }

  void didChange(Key key) const {
    std::vector<std::shared_ptr<Observer>> observers;
    observers.reserve(observers_->size());
    for (const auto& [id, observer] : *observers_) {
      observers.push_back(observer);
    }
    for (const auto& observer : observers) {
      (*observer)(key);
    }
  }

private:
  std::shared_ptr<std::map<std::uint64_t, std::shared_ptr<Observer>>> observers_ =
      std::make_shared<std::map<std::uint64_t, std::shared_ptr<Observer>>>();
  std::uint64_t nextID_ = 0;
};

// Whether storing a value equal to the stored one tells the observers.
enum class ChangeRule : std::uint8_t {
  // An equal value is stored silently.
  compareFirst,
  // Every store notifies: for values that are costly to compare or whose identity matters.
  alwaysNotify,
};

// One observed property: its key, its value and its change rule. The owner stores through
// set(), which tells the registrar when the rule says so.
template <typename T, typename Key, ChangeRule rule = ChangeRule::compareFirst>
class Observed {
public:
  Observed(Key key, T initial) : key_(key), value_(std::move(initial)) {}

  const T& get() const { return value_; }

  void set(T value, const ObservationRegistrar<Key>& registrar) {
    if constexpr (rule == ChangeRule::compareFirst) {
      if (value == value_) {
        value_ = std::move(value);
        return;
      }
    }
    value_ = std::move(value);
    registrar.didChange(key_);
  }

private:
  Key key_;
  T value_;
};

}  // namespace corvanta
