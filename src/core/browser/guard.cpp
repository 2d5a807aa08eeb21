/*
 * Sorts clicks and typing by matching an element's texts and attributes against fixed words and
 * patterns. A click goes through buttonKind for both of its texts, and only when neither hits do
 * the kinds of the form's fields count; typing depends on fieldKind alone. Page text passes
 * through matchForm before it is matched, so the patterns need to know plain letters only. Where
 * several kinds fit, the order of the tests picks the winner, so reordering them changes results.
 * Nothing is kept between calls but the compiled patterns.
 */
#include "browser/guard.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>

#include "base/utf8.h"
#include "browser/chrome.h"
#include "browser/snapshot.h"

namespace browser {

namespace {

// Bounded words stand at the start or after a character that is not an ASCII letter, and at the
// end or before one.
const RE2& payRe() {
  // The bound is spelled out because \b counts digits as word characters: "pay2" and "Pay-now" hit
  // here, while "PayPal" and "repay" do not.
  static const RE2 re("(?i)(?:^|[^a-z])pay(?:[^a-z]|$)");
  return re;
}
const RE2& paymentRe() {
  static const RE2 re("(?i)(?:^|[^a-z])payments?(?:[^a-z]|$)");
  return re;
}
const RE2& checkoutRe() {
  static const RE2 re("(?i)(?:^|[^a-z])checkout(?:[^a-z]|$)");
  return re;
}
const RE2& checkOutRe() {
  // Needs white space between the words; "Check-out" gets here as "Check out" because buttonKind
  // turns hyphens into blanks first.
  static const RE2 re("(?i)check\\s+out");
  return re;
}
const RE2& placeOrderRe() {
  // "an" is the only word allowed in between, so "Place your order" does not match.
  static const RE2 re("(?i)place\\s+(?:an\\s+)?order");
  return re;
}
const RE2& deleteRe() {
  static const RE2 re("(?i)(?:^|[^a-z])delete(?:[^a-z]|$)");
  return re;
}
const RE2& sendRe() {
  static const RE2 re("(?i)(?:^|[^a-z])send(?:[^a-z]|$)");
  return re;
}

bool has(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The text's white-space-separated words joined by single blanks.
std::string oneLine(std::string_view text) {
  std::string out;
  size_t i = 0;
  bool pendingBlank = false;
  while (i < text.size()) {
    size_t len;
    bool ok;
    char32_t c = base::utf8::Decode(text, i, len, ok);
    if (base::utf8::IsSpace(c)) {
      // A blank is owed only once a word has been written, and is paid only before the next one.
      // Leading and trailing white space thus vanish: "  check \n out " gives "check out".
      pendingBlank = !out.empty();
    } else {
      if (pendingBlank) out += ' ';
      pendingBlank = false;
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string clip40(std::string_view s) { return clipRunes(std::string(s), 40); }

std::string buttonDetail(std::string_view text) {
  std::string s = oneLine(text);
  if (s.empty()) return "按钮";
  return "按钮「" + clip40(s) + "」";
}

// Each kind appears at most once and in the fixed order password, card, phone, whatever the order
// of the fields, so the confirmation text stays stable.
std::vector<std::string> formKinds(const std::vector<Field>& fields) {
  bool pw = false, card = false, phone = false;
  for (const auto& f : fields) {
    std::string k = fieldKind(f.Type, f.Name, f.ID, f.Autocomplete, f.Label);
    pw = pw || k == "password";
    card = card || k == "card";
    phone = phone || k == "phone";
  }
  std::vector<std::string> out;
  if (pw) out.push_back("password");
  if (card) out.push_back("card");
  if (phone) out.push_back("phone");
  return out;
}

std::string kindNouns(const std::vector<std::string>& kinds) {
  std::string out;
  for (const auto& k : kinds) {
    if (!out.empty()) out += "、";
    out += kindNoun(k);
  }
  return out;
}

// Expects at least one kind, otherwise the sentence would break off after "表单里有"; ClassifyClick
// checks that first. A button without text drops the first half.
std::string submitDetail(std::string_view text, const std::vector<std::string>& kinds) {
  std::string s = oneLine(text);
  std::string out;
  if (!s.empty()) out = "按钮「" + clip40(s) + "」，";
  return out + "表单里有" + kindNouns(kinds);
}

// The first token that names a kind decides, and unknown tokens are passed over. "section-a
// billing cc-number" skips two tokens and gives card; "username" gives an empty string.
std::string kindFromAuto(std::string_view autocomplete) {
  static const char* const phone[] = {"tel", "tel-local", "tel-national", "tel-area-code", "tel-local-prefix", "tel-local-suffix",
                                      "tel-country-code"};
  static const char* const password[] = {"password", "new-password", "current-password"};
  std::string lowered = base::utf8::ToLower(autocomplete);
  std::string_view rest = lowered;
  while (!rest.empty()) {
    size_t i = 0;
    // The end starts at the full length so that a last token with no white space after it is taken
    // whole.
    size_t start = std::string_view::npos, end = rest.size();
    while (i < rest.size()) {
      size_t len;
      bool ok;
      char32_t c = base::utf8::Decode(rest, i, len, ok);
      if (base::utf8::IsSpace(c)) {
        if (start != std::string_view::npos) {
          end = i;
          break;
        }
      } else if (start == std::string_view::npos) {
        start = i;
      }
      i += len;
    }
    if (start == std::string_view::npos) break;
    std::string_view tok = rest.substr(start, end - start);
    // Shrinking rest leaves tok intact, since both are only views into lowered.
    rest.remove_prefix(end);
    if (tok.substr(0, 8) == "section-" || tok == "shipping" || tok == "billing") continue;
    for (const char* p : phone)
      if (tok == p) return "phone";
    for (const char* p : password)
      if (tok == p) return "password";
    if (tok == "cc-number") return "card";
  }
  return {};
}

bool passwordToken(std::string_view t) { return t == "password" || t == "passwd" || t == "pwd" || has(t, "password"); }
// "pan" and "cardno" must be the whole token, so "panel" is no card; the two longer words also
// count inside a token.
bool cardToken(std::string_view t) {
  return t == "ccnumber" || t == "cardnumber" || t == "cardno" || t == "pan" || has(t, "ccnumber") || has(t, "cardnumber");
}
bool phoneToken(std::string_view t) {
  return t == "tel" || t == "phone" || t == "mobile" || t == "cellphone" || t == "telephone" || t == "phonenumber";
}

// Neighbouring tokens are also tried joined, because words() cuts "cardNo" into "card" and "no",
// and only "cardno" is in the list. Writing i + 1 < size() keeps an empty list from wrapping
// around below zero.
template <class Test>
bool tokenHit(const std::vector<std::string>& tokens, Test test) {
  for (const auto& t : tokens)
    if (test(t)) return true;
  for (size_t i = 0; i + 1 < tokens.size(); ++i)
    if (test(tokens[i] + tokens[i + 1])) return true;
  return false;
}

// The Chinese terms are searched in the raw text because words() drops everything but ASCII
// letters and digits. Password is tested before card and card before phone.
std::string kindFromName(std::string_view text) {
  if (has(text, "密码")) return "password";
  if (has(text, "银行卡") || has(text, "信用卡") || has(text, "卡号")) return "card";
  if (has(text, "手机") || has(text, "电话")) return "phone";
  auto toks = words(text);
  if (tokenHit(toks, passwordToken)) return "password";
  if (tokenHit(toks, cardToken)) return "card";
  if (tokenHit(toks, phoneToken)) return "phone";
  return {};
}

// Falls back from label to name to id and last to the noun of the kind, so the brackets are not
// left empty. The page's own spelling is shown here, not its matchForm.
std::string fieldDetail(const Target& t, std::string_view kind) {
  std::string s = oneLine(t.Label);
  if (s.empty()) s = oneLine(t.Name);
  if (s.empty()) s = oneLine(t.ID);
  if (s.empty()) s = kindNoun(kind);
  return "字段「" + clip40(s) + "」";
}

}  // namespace

std::string opName(std::string_view kind) {
  if (kind == "pay") return "支付";
  if (kind == "order") return "下单";
  if (kind == "delete") return "删除";
  if (kind == "send") return "发送";
  if (kind == "submit") return "提交表单";
  if (kind == "password") return "输入密码";
  if (kind == "card") return "输入银行卡号";
  if (kind == "phone") return "输入手机号";
  return "敏感操作";
}

std::string kindNoun(std::string_view kind) {
  if (kind == "password") return "密码";
  if (kind == "card") return "银行卡号";
  if (kind == "phone") return "手机号";
  return "敏感字段";
}

std::string domainOf(std::string_view url) {
  auto u = parseURL(base::utf8::TrimSpace(url));
  // An address without a host, such as "about:blank", gets the placeholder, so a sensitive action
  // still has a domain to show.
  if (!u || u->hostname.empty()) return "（未知网址）";
  std::string h = u->hostname;
  for (auto& c : h)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return h;
}

std::string matchForm(std::string_view text) {
  // Invisible characters split words for a matcher but not for a reader ("支\u200B付"); they go.
  std::string visible;
  size_t i = 0;
  while (i < text.size()) {
    size_t len;
    bool ok;
    char32_t c = base::utf8::Decode(text, i, len, ok);
    bool invisible = c == 0x00AD || c == 0x034F || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
                     (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
    // The original bytes are copied rather than the decoded character, so a malformed sequence
    // stays as it was for the check below.
    if (!invisible) visible.append(text.substr(i, len));
    i += len;
  }
  // Compatibility forms ("ｐａｙ", "Ｄｅｌｅｔｅ") read as their plain letters.
  utf8proc_uint8_t* folded = nullptr;
  // The length is passed explicitly, and the result is a malloc'ed buffer that this function must
  // free on both paths.
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(visible.data()), static_cast<utf8proc_ssize_t>(visible.size()),
                        &folded, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT));
  if (n < 0 || !folded) {
    std::free(folded);
    return visible;  // not valid UTF-8: matched as it stands
  }
  std::string out(reinterpret_cast<const char*>(folded), static_cast<size_t>(n));
  std::free(folded);
  return out;
}

std::string buttonKind(std::string_view raw) {
  // oneLine also serves the patterns: \s in RE2 knows ASCII white space only, and here every gap
  // has become one ASCII blank.
  std::string s = oneLine(matchForm(raw));
  if (s.empty()) return {};
  std::string t = s;
  std::replace(t.begin(), t.end(), '-', ' ');
  // Paying is tested first, so "下单并支付" is pay and not order.
  if (has(s, "支付") || RE2::PartialMatch(s, payRe()) || RE2::PartialMatch(s, paymentRe()) || RE2::PartialMatch(t, checkoutRe()) ||
      RE2::PartialMatch(t, checkOutRe()))
    return "pay";
  if (has(s, "下单") || RE2::PartialMatch(t, placeOrderRe())) return "order";
  if (has(s, "删除") || RE2::PartialMatch(s, deleteRe())) return "delete";
  if (has(s, "发送") || RE2::PartialMatch(s, sendRe())) return "send";
  return {};
}

std::string fieldKind(std::string_view type, std::string_view name, std::string_view id, std::string_view autocomplete,
                      std::string_view label) {
  // The declared type outranks everything else: a tel input named "password" is phone.
  // Autocomplete comes next, and the names are read last.
  std::string ty = base::utf8::ToLower(base::utf8::TrimSpace(matchForm(type)));
  if (ty == "tel") return "phone";
  if (ty == "password") return "password";
  if (auto k = kindFromAuto(matchForm(autocomplete)); !k.empty()) return k;
  std::string text(name);
  // The line break keeps words of different attributes apart: name "user" and id "phone" would
  // otherwise fuse into "userphone", which phoneToken does not accept.
  text += '\n';
  text += id;
  text += '\n';
  text += label;
  return kindFromName(matchForm(text));
}

// Cuts at every byte that is not an ASCII letter or digit and at each step from lower to upper
// case, then lowers the letters. "userPwd" gives "user" and "pwd"; "CCNumber" has no such step and
// stays "ccnumber".
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) out.push_back(std::move(cur));
    // A moved-from string has no specified content, so it is cleared before the next word is
    // collected.
    cur.clear();
  };
  char prev = 0;
  for (char c : text) {
    bool lowerC = c >= 'a' && c <= 'z';
    bool upperC = c >= 'A' && c <= 'Z';
    bool digit = c >= '0' && c <= '9';
    if (lowerC || upperC || digit) {
      if (upperC && prev >= 'a' && prev <= 'z') flush();
      cur += upperC ? static_cast<char>(c - 'A' + 'a') : c;
    } else {
      flush();
    }
    // Keeps the character in its original case; the lowered one would hide where a capital follows
    // a small letter.
    prev = c;
  }
  flush();
  return out;
}

// Text is tried before Visible, and the first hit supplies both the kind and the quoted words:
// labelled "Send" but showing "Delete" gives send.
std::pair<Action, bool> ClassifyClick(const Target& t) {
  // A page may label a control otherwise than it shows it: either reading makes it sensitive.
  for (const std::string* text : {&t.Text, &t.Visible})
    if (std::string k = buttonKind(*text); !k.empty())
      return {Action{domainOf(t.URL), k, opName(k), buttonDetail(matchForm(*text))}, true};
  // Reached only when no button text matched, so "删除账户" on a form with a password is delete, not
  // submit.
  auto kinds = formKinds(t.Fields);
  if (t.Submits && !kinds.empty()) return {Action{domainOf(t.URL), "submit", opName("submit"), submitDetail(t.Text, kinds)}, true};
  return {Action{}, false};
}

// Looks at the field's attributes and label, never at Text or Visible.
std::pair<Action, bool> ClassifyType(const Target& t) {
  std::string k = fieldKind(t.Type, t.Name, t.ID, t.Autocomplete, t.Label);
  if (k.empty()) return {Action{}, false};
  return {Action{domainOf(t.URL), k, opName(k), fieldDetail(t, k)}, true};
}

}  // namespace browser
