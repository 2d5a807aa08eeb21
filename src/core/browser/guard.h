#pragma once
// Which clicks and typing in a page are sensitive: paying, placing an order, deleting, sending,
// submitting a form that holds sensitive fields, or typing a password, a bank-card number or a
// phone number. Pure: it reads the inspected element and its form and nothing else.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace browser {

struct Field {
  std::string Type;
  std::string Name;
  std::string ID;
  std::string Autocomplete;
  std::string Label;
};

// One inspected page element.
struct Target {
  std::string URL;
  std::string Tag;
  std::string Type;
  std::string Role;
  std::string Text;  // for password and telephone inputs: their label, never their value
  std::string Visible;  // what the element shows on screen, whatever its accessible name says
  std::string Name;
  std::string ID;
  std::string Autocomplete;
  std::string Label;
  bool InForm = false;
  bool Submits = false;
  std::vector<Field> Fields;
};

struct Action {
  std::string Domain;  // the page's host in lower case without port, or "（未知网址）"
  std::string Kind;    // pay, order, delete, send, submit, password, card, phone
  std::string Op;      // the Chinese verb of the kind
  std::string Detail;  // a Chinese description of the element
};

// The action and true when the click is sensitive; an empty action and false otherwise.
std::pair<Action, bool> ClassifyClick(const Target& t);
// The action and true when typing into the element is sensitive.
std::pair<Action, bool> ClassifyType(const Target& t);

// Steps, exposed for tests and for the confirmation texts.
std::string domainOf(std::string_view url);
// Text as the matchers read it: zero-width and other invisible characters removed, compatibility
// forms folded (NFKC).
std::string matchForm(std::string_view text);
std::string buttonKind(std::string_view text);
std::string fieldKind(std::string_view type, std::string_view name, std::string_view id, std::string_view autocomplete,
                      std::string_view label);
std::vector<std::string> words(std::string_view text);
std::string opName(std::string_view kind);
std::string kindNoun(std::string_view kind);

}  // namespace browser
