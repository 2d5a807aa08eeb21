/*
 * Chainable setters that only store what layout and drawing use later; Add links parent and child
 * by plain pointers without owning either, so both must outlive the tree's use.
 */
#include "gui/element.h"

namespace gui {

Element& Element::Grow(float weight) {
  growMain_ = true;
  growWeight_ = weight;
  return *this;
}

Element& Element::Label(std::string label, std::string role) {
  label_ = std::move(label);
  role_ = std::move(role);
  return *this;
}

Element& Element::FillStates(Color rest, Color hover, Color pressed) {
  states_ = true;
  interactive_ = true;
  rest_ = rest;
  hover_ = hover;
  pressedFill_ = pressed;
  return *this;
}

Element& Element::Add(Element& child) {
  child.parent_ = this;
  children_.push_back(&child);
  return *this;
}

}  // namespace gui
