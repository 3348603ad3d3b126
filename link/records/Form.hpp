#pragma once
// How a record appears in JSON, said once, next to its members:
//   static constexpr auto jsonForm = form::form("AppTarget", form::field("pid", &AppTarget::pid),
//                                               form::field("bundleID", &AppTarget::bundleID));
// The form is the record's JSON object: one key per field, written in the order listed. A
// member that is a std::optional is an optional field (left out when absent; missing or null
// when read means absent). An integer field accepts the range of its member's type, or the
// narrower one given with `.within(least, most)`. The name only serves error texts ("AppTarget
// is not a JSON object"). `JsonForm` writes and reads every record by walking its form.
//
// A request or reply case also says how it travels in an envelope's "body":
//   static constexpr auto wireBody = form::noBody;                 // no body at all
//   static constexpr auto wireBody = form::whole(&Window::window);  // the one member's form
//   static constexpr auto wireBody = form::labelled(form::field("displayID", ...), ...);  // fields
// A labelled body whose fields are all optional may be left out (it then reads as all absent);
// every other body is required.

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace ambrix::form {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The member's type without its std::optional.
template <class T>
struct Unwrapped {
  using type = T;
};
template <class T>
struct Unwrapped<std::optional<T>> {
  using type = T;
};

template <class Owner, class Member>
struct Field {
  using Value = typename Unwrapped<Member>::type;
  static constexpr bool isOptional = IsOptional<Member>::value;

  std::string_view key;
  Member Owner::*member;
  // Set by `within`: the values an integer field accepts.
  bool bounded = false;
  std::int64_t least = 0;
  std::int64_t most = 0;

  constexpr Field within(std::int64_t low, std::int64_t high) const {
    static_assert(std::is_integral_v<Value> && !std::is_same_v<Value, bool>, "only integer fields have a range");
    Field narrowed = *this;
    narrowed.bounded = true;
    narrowed.least = low;
    narrowed.most = high;
    return narrowed;
  }
};

template <class... Fields>
struct Form {
  std::string_view name;
  std::tuple<Fields...> fields;

  // True when every field is optional (an empty form too).
  static constexpr bool allOptional = (Fields::isOptional && ...);
};

template <class Owner, class Member>
constexpr Field<Owner, Member> field(std::string_view key, Member Owner::*member) {
  return Field<Owner, Member>{key, member};
}

template <class... Fields>
constexpr Form<Fields...> form(std::string_view name, Fields... fields) {
  return Form<Fields...>{name, std::tuple<Fields...>{fields...}};
}

// True when no two fields share a key (writers append fields without looking for their key).
template <class... Fields>
constexpr bool keysDistinct(const Form<Fields...>& form) {
  return std::apply(
      [](const auto&... field) {
        const std::string_view keys[] = {std::string_view{}, field.key...};
        for (std::size_t i = 1; i < std::size(keys); ++i)
          for (std::size_t j = i + 1; j < std::size(keys); ++j)
            if (keys[i] == keys[j]) return false;
        return true;
      },
      form.fields);
}

// The body kinds of a case.
struct NoBody {};
template <class Owner, class Member>
struct WholeBody {
  Member Owner::*member;
};

inline constexpr NoBody noBody{};

template <class Owner, class Member>
constexpr WholeBody<Owner, Member> whole(Member Owner::*member) {
  return WholeBody<Owner, Member>{member};
}

template <class... Fields>
constexpr Form<Fields...> labelled(Fields... fields) {
  return form("the body", fields...);
}

template <class T>
struct IsForm : std::false_type {};
template <class... Fields>
struct IsForm<Form<Fields...>> : std::true_type {};

template <class T>
struct IsWholeBody : std::false_type {};
template <class Owner, class Member>
struct IsWholeBody<WholeBody<Owner, Member>> : std::true_type {};

// A labelled body whose fields are all optional may be left out of the envelope.
template <class Body>
inline constexpr bool mayBeLeftOut = false;
template <class... Fields>
inline constexpr bool mayBeLeftOut<Form<Fields...>> = Form<Fields...>::allOptional;

// Records that have a form.
template <class T>
concept HasForm = IsForm<std::remove_cvref_t<decltype(T::jsonForm)>>::value;

}  // namespace ambrix::form
