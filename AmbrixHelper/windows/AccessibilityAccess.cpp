/*
 * Wraps an Accessibility port in small typed calls. The readers of one attribute go through
 * read(), which turns a failed call, a missing value and an error value alike into nullopt, and
 * then pick out the one kind of value they expect. The lookups of an app's windows build on those
 * readers, starting from an app element whose messaging timeout is set first. Beyond the shared
 * pointer to the port nothing is kept between calls, so they need no order among themselves.
 */
#include "AmbrixHelper/windows/AccessibilityAccess.hpp"

#include <utility>

namespace ambrix {

// The pointer must not be null: the methods dereference it without a check.
AccessibilityAccess::AccessibilityAccess(std::shared_ptr<Accessibility> accessibility)
    : accessibility_(std::move(accessibility)) {}

bool AccessibilityAccess::isProcessTrusted() const { return accessibility_->isProcessTrusted(); }

bool AccessibilityAccess::isProcessTrustedPrompting() const {
  return accessibility_->isProcessTrustedWithOptions(true);
}

AXUIElement AccessibilityAccess::applicationElement(pid_t pid) const {
  return accessibility_->createApplication(pid);
}

AXUIElement AccessibilityAccess::applicationElement(pid_t pid, float timeout) const {
  AXUIElement app = accessibility_->createApplication(pid);
  // Set before the element is handed out, so the first message sent through it already has this
  // limit.
  setTimeout(app, timeout);
  return app;
}

// A refusal goes unnoticed: the caller carries on with whatever timeout the element had.
void AccessibilityAccess::setTimeout(const AXUIElement& element, float seconds) const {
  (void)accessibility_->setMessagingTimeout(element, seconds);
}

std::optional<AXValue> AccessibilityAccess::read(const AXUIElement& element, std::string_view attribute) const {
  AXAttributeResult result = accessibility_->copyAttributeValue(element, attribute);
  // Both tests are needed, because `value` is an optional of its own and is dereferenced on the
  // next line.
  if (result.error != AXError::success || !result.value) return std::nullopt;
  // An error can also arrive as the value of a call that succeeded. Dropping it here spares the
  // typed readers from telling it apart.
  if (std::holds_alternative<AXErrorValue>(*result.value)) return std::nullopt;
  // The move is spelled out because a member of a local is not moved implicitly on return; without
  // it a long list of elements would be copied.
  return std::move(result.value);
}

// Returns a copy, so the result does not depend on how long `value` lives.
std::optional<std::string> AccessibilityAccess::textValue(const AXValue& value) {
  if (auto* text = std::get_if<std::string>(&value)) return *text;
  return std::nullopt;
}

std::optional<bool> AccessibilityAccess::boolValue(const AXValue& value) {
  if (auto* flag = std::get_if<bool>(&value)) return *flag;
  return std::nullopt;
}

// Nothing is converted: a value held as a bool is absent here, not 0 or 1.
std::optional<std::int64_t> AccessibilityAccess::integerValue(const AXValue& value) {
  if (auto* number = std::get_if<std::int64_t>(&value)) return *number;
  return std::nullopt;
}

// An empty list is still a value; only another kind of value gives nullopt.
std::optional<std::vector<AXUIElement>> AccessibilityAccess::elementListValue(const AXValue& value) {
  if (auto* list = std::get_if<std::vector<AXUIElement>>(&value)) return *list;
  return std::nullopt;
}

// Shares textValue() with the batch answers, so a single read and a batch read follow one rule.
std::optional<std::string> AccessibilityAccess::text(const AXUIElement& element, std::string_view attribute) const {
  auto value = read(element, attribute);
  return value ? textValue(*value) : std::nullopt;
}

std::optional<bool> AccessibilityAccess::boolean(const AXUIElement& element, std::string_view attribute) const {
  auto value = read(element, attribute);
  return value ? boolValue(*value) : std::nullopt;
}

std::optional<std::int64_t> AccessibilityAccess::integer(const AXUIElement& element,
                                                         std::string_view attribute) const {
  auto value = read(element, attribute);
  return value ? integerValue(*value) : std::nullopt;
}

std::optional<AXUIElement> AccessibilityAccess::element(const AXUIElement& element, std::string_view attribute) const {
  auto value = read(element, attribute);
  if (!value) return std::nullopt;
  // A null element counts as absent too, so a caller that gets a value need not test it again.
  if (auto* found = std::get_if<AXUIElement>(&*value); found && *found) return *found;
  return std::nullopt;
}

std::optional<Point> AccessibilityAccess::point(const AXUIElement& element, std::string_view attribute) const {
  auto value = read(element, attribute);
  if (!value) return std::nullopt;
  if (auto* p = std::get_if<Point>(&*value)) return *p;
  return std::nullopt;
}

std::optional<Size> AccessibilityAccess::size(const AXUIElement& element, std::string_view attribute) const {
  auto value = read(element, attribute);
  if (!value) return std::nullopt;
  if (auto* s = std::get_if<Size>(&*value)) return *s;
  return std::nullopt;
}

std::optional<std::vector<AXUIElement>> AccessibilityAccess::elements(const AXUIElement& element,
                                                                      std::string_view attribute) const {
  auto value = read(element, attribute);
  return value ? elementListValue(*value) : std::nullopt;
}

std::optional<Point> AccessibilityAccess::position(const AXUIElement& window) const {
  return point(window, AXAttribute::position);
}

std::optional<Size> AccessibilityAccess::windowSize(const AXUIElement& window) const {
  return size(window, AXAttribute::size);
}

// Reads the position first; when that fails the size is not asked for, which saves a second call
// to an app that does not answer.
std::optional<Rect> AccessibilityAccess::frame(const AXUIElement& window) const {
  auto origin = position(window);
  if (!origin) return std::nullopt;
  auto extent = windowSize(window);
  if (!extent) return std::nullopt;
  return Rect(*origin, *extent);
}

// An error value for one attribute stays in the answer; textValue() and its siblings turn it into
// nullopt.
AXMultipleResult AccessibilityAccess::values(const AXUIElement& element,
                                             const std::vector<std::string>& attributes) const {
  return accessibility_->copyMultipleAttributeValues(element, attributes);
}

// A failed call and a plain no both give false, so the caller cannot tell them apart.
bool AccessibilityAccess::isSettable(const AXUIElement& element, std::string_view attribute) const {
  AXSettableResult result = accessibility_->isAttributeSettable(element, attribute);
  return result.error == AXError::success && result.settable;
}

// Wrapping the value as a Point stores the same kind that point() looks for when reading.
void AccessibilityAccess::setPoint(const AXUIElement& element, std::string_view attribute, Point value) const {
  (void)accessibility_->setAttributeValue(element, attribute, AXValue(value));
}

void AccessibilityAccess::setSize(const AXUIElement& element, std::string_view attribute, Size value) const {
  (void)accessibility_->setAttributeValue(element, attribute, AXValue(value));
}

void AccessibilityAccess::setBool(const AXUIElement& element, std::string_view attribute, bool value) const {
  (void)accessibility_->setAttributeValue(element, attribute, AXValue(value));
}

// Unlike the setters, this passes the port's error on, so the caller can react to it.
AXError AccessibilityAccess::perform(const AXUIElement& element, std::string_view action) const {
  return accessibility_->performAction(element, action);
}

std::optional<std::uint32_t> AccessibilityAccess::windowNumber(const AXUIElement& window) const {
  AXWindowNumberResult result = accessibility_->getWindow(window);
  // A lookup can succeed and still give 0, which is treated as no number.
  if (result.error != AXError::success || result.windowNumber == 0) return std::nullopt;
  return result.windowNumber;
}

// Null elements in the app's list are skipped, so the result can be shorter than the list: three
// elements with one null give two windows. The list is this method's own copy, which is why its
// elements can be moved out.
std::vector<AXWindow> AccessibilityAccess::windowsOf(pid_t pid) const {
  AXUIElement app = applicationElement(pid, applicationTimeout);
  std::vector<AXWindow> windows;
  if (auto list = elements(app, AXAttribute::windows)) {
    windows.reserve(list->size());
    for (auto& window : *list)
      if (window) windows.push_back(AXWindow{std::move(window), pid});
  }
  return windows;
}

std::optional<AXWindow> AccessibilityAccess::focusedWindowOf(pid_t pid) const {
  AXUIElement app = applicationElement(pid, applicationTimeout);
  // element() has already refused a null element, so none is checked for here.
  if (auto window = element(app, AXAttribute::focusedWindow)) return AXWindow{std::move(*window), pid};
  return std::nullopt;
}

}  // namespace ambrix
