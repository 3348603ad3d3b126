#pragma once
// The Accessibility interface through which the helper reads and moves other apps' windows and
// uses their menus: elements, attributes named by their "AX…" names, actions, the per-element
// messaging timeout, the window number of a window element, and the process's trust.
//
// Every call answers with an `AXError`; the numbers are the Accessibility framework's own so
// that log lines and error messages ("The Mac did not choose … (-25204)") read the same on every
// platform. All operations are safe to call from any thread; a call may block for as long as
// the element's messaging timeout while the other app answers.

#include "common/Geometry.hpp"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ambrix {

enum class AXError : std::int32_t {
  success = 0,
  failure = -25200,
  illegalArgument = -25201,
  invalidUIElement = -25202,
  invalidUIElementObserver = -25203,
  cannotComplete = -25204,  // the app did not answer within the messaging timeout
  attributeUnsupported = -25205,
  actionUnsupported = -25206,
  notificationUnsupported = -25207,
  notImplemented = -25208,
  notificationAlreadyRegistered = -25209,
  notificationNotRegistered = -25210,
  apiDisabled = -25211,  // the process is not trusted
  noValue = -25212,
  parameterizedAttributeUnsupported = -25213,
  notEnoughPrecision = -25214,
};

inline std::int32_t code(AXError error) { return static_cast<std::int32_t>(error); }

// What an adapter keeps for one element reference. Adapters derive from it; the helper only
// passes references around.
class AXElementObject {
 public:
  virtual ~AXElementObject() = default;
  // Whether two references name the same interface object (two references made separately for
  // one window are the same element).
  virtual bool sameElement(const AXElementObject& other) const = 0;
};

// A reference to one object of another app's interface: the app itself, a window, a menu bar,
// a menu or a menu item. Copies share the reference (and so its messaging timeout), like the
// framework's reference-counted element objects. A default-constructed element refers to
// nothing; every call on it fails with illegalArgument.
class AXUIElement {
 public:
  AXUIElement() = default;
  explicit AXUIElement(std::shared_ptr<AXElementObject> object) : object_(std::move(object)) {}

  explicit operator bool() const { return object_ != nullptr; }
  AXElementObject* object() const { return object_.get(); }
  template <class T>
  T* as() const {
    return dynamic_cast<T*>(object_.get());
  }

  friend bool operator==(const AXUIElement& a, const AXUIElement& b) {
    if (a.object_ == b.object_) return true;
    if (!a.object_ || !b.object_) return false;
    return a.object_->sameElement(*b.object_);
  }

 private:
  std::shared_ptr<AXElementObject> object_;
};

// The value an attribute holds where it is missing, in the answer of a batch read.
struct AXErrorValue {
  AXError error = AXError::noValue;
  friend bool operator==(const AXErrorValue&, const AXErrorValue&) = default;
};

// An attribute value. Point and size are the two `AXValue` kinds the helper uses (type 1 and 2);
// numbers are integers. Construct text values from std::string, never from a bare literal.
using AXValue = std::variant<std::string, bool, std::int64_t, Point, Size, AXUIElement,
                             std::vector<AXUIElement>, AXErrorValue>;

// The answer of a single read: the error, and the value when there is one. A successful read
// may still carry no value.
struct AXAttributeResult {
  AXError error = AXError::success;
  std::optional<AXValue> value;
};

// The answer of a batch read: on success one value per attribute asked for, in order, with
// `AXErrorValue` standing for an attribute the element does not have.
struct AXMultipleResult {
  AXError error = AXError::success;
  std::vector<AXValue> values;
};

struct AXSettableResult {
  AXError error = AXError::success;
  bool settable = false;
};

struct AXWindowNumberResult {
  AXError error = AXError::success;
  std::uint32_t windowNumber = 0;
};

// The attribute and action names the helper uses.
namespace AXAttribute {
inline constexpr std::string_view windows = "AXWindows";
inline constexpr std::string_view focusedWindow = "AXFocusedWindow";
inline constexpr std::string_view role = "AXRole";
inline constexpr std::string_view subrole = "AXSubrole";
inline constexpr std::string_view minimized = "AXMinimized";
inline constexpr std::string_view title = "AXTitle";
inline constexpr std::string_view position = "AXPosition";
inline constexpr std::string_view size = "AXSize";
inline constexpr std::string_view enhancedUserInterface = "AXEnhancedUserInterface";
inline constexpr std::string_view frontmost = "AXFrontmost";
inline constexpr std::string_view menuBar = "AXMenuBar";
inline constexpr std::string_view enabled = "AXEnabled";
inline constexpr std::string_view menuItemMarkChar = "AXMenuItemMarkChar";
inline constexpr std::string_view menuItemCmdChar = "AXMenuItemCmdChar";
inline constexpr std::string_view menuItemCmdModifiers = "AXMenuItemCmdModifiers";
inline constexpr std::string_view menuItemCmdGlyph = "AXMenuItemCmdGlyph";
inline constexpr std::string_view menuItemCmdVirtualKey = "AXMenuItemCmdVirtualKey";
inline constexpr std::string_view children = "AXChildren";
}  // namespace AXAttribute

namespace AXSubroleValue {
inline constexpr std::string_view standardWindow = "AXStandardWindow";
}

namespace AXAction {
inline constexpr std::string_view press = "AXPress";
}

class Accessibility {
 public:
  virtual ~Accessibility() = default;

  // Whether this process may use other apps' interfaces. Never prompts.
  virtual bool isProcessTrusted() = 0;
  // The same check; with `prompt` the system asks the user to grant the permission (once it
  // has been asked, it may not ask again).
  virtual bool isProcessTrustedWithOptions(bool prompt) = 0;

  // The element of the application with this process ID. Always gives an element; calls on it
  // fail when no such app runs.
  virtual AXUIElement createApplication(pid_t pid) = 0;

  // How long calls through this element reference wait for the app before failing with
  // cannotComplete. Zero restores the system's default.
  virtual AXError setMessagingTimeout(const AXUIElement& element, float seconds) = 0;

  virtual AXAttributeResult copyAttributeValue(const AXUIElement& element, std::string_view attribute) = 0;
  virtual AXMultipleResult copyMultipleAttributeValues(const AXUIElement& element,
                                                       const std::vector<std::string>& attributes) = 0;
  virtual AXError setAttributeValue(const AXUIElement& element, std::string_view attribute, const AXValue& value) = 0;
  virtual AXSettableResult isAttributeSettable(const AXUIElement& element, std::string_view attribute) = 0;
  virtual AXError performAction(const AXUIElement& element, std::string_view action) = 0;

  // The window server's number of a window element.
  virtual AXWindowNumberResult getWindow(const AXUIElement& element) = 0;
};

}  // namespace ambrix
