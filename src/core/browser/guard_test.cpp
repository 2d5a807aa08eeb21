/*
 * Checks the classifier with a table of page elements, then its helpers one by one. Small builders
 * fill a Target, and each row of the table states the kind and the exact detail expected. One loop
 * sends every row to ClassifyClick or ClassifyType and compares the whole Action. An empty kind
 * stands for "not sensitive", so the harmless near misses sit beside the hits in the same table.
 */
#include "browser/guard.h"

#include <gtest/gtest.h>

namespace browser {
namespace {

// The address has capitals, a port and a path on purpose: the expected "shop.example.com" then
// proves that the host is lowered and the rest dropped.
Target button(std::string text) {
  Target t;
  t.URL = "https://Shop.Example.com:8443/cart";
  t.Tag = "button";
  t.Text = std::move(text);
  return t;
}

// The outcome turns on submits and fields together; the rows vary one at a time to show that
// neither is enough alone.
Target form(std::string text, bool submits, std::vector<Field> fields) {
  Target t = button(std::move(text));
  t.InForm = true;
  t.Submits = submits;
  t.Fields = std::move(fields);
  return t;
}

// Uses another host than button(), so the loop expects a different domain for typing than for
// clicks. The id comes last because few rows need it.
Target input(std::string type, std::string name, std::string autocomplete = "", std::string label = "", std::string id = "") {
  Target t;
  t.URL = "https://example.com/login";
  t.Tag = "input";
  t.Type = std::move(type);
  t.Name = std::move(name);
  t.Autocomplete = std::move(autocomplete);
  t.Label = std::move(label);
  t.ID = std::move(id);
  return t;
}

// A control whose accessible name (Text) and visible text differ.
Target labelled(std::string name, std::string visible) {
  // The accessible name lands in Text, which ClassifyClick reads before Visible; rows where both
  // are sensitive depend on that order.
  Target t = button(std::move(name));
  t.Visible = std::move(visible);
  return t;
}

// "pw" is not among the password words, so this field counts through its type alone.
const Field kPassword{"password", "pw", "", "", ""};
const Field kPhone{"tel", "mobile", "", "", ""};
// Neither type, name nor label matches a kind, which makes this the harmless field of the form
// rows.
const Field kEmail{"email", "email", "", "", "邮箱"};

// One row of the table. what only labels a failure, and detail must match to the character,
// brackets and ellipsis included.
struct Case {
  std::string what;
  Target target;
  bool click;  // else typing
  std::string kind;  // empty: not sensitive
  std::string detail;
};

TEST(Classifier, Examples) {
  // Longer than the 40 characters a detail may quote. In "Pay " + fifty the first four are taken
  // by "Pay ", so 36 of the x remain before the ellipsis.
  std::string fifty(50, 'x');
  const std::vector<Case> cases = {
      // Paying.
      {"立即支付", button("立即支付"), true, "pay", "按钮「立即支付」"},
      {"Pay", button("Pay"), true, "pay", "按钮「Pay」"},
      {"Pay-now", button("Pay-now"), true, "pay", "按钮「Pay-now」"},
      {"pay2", button("pay2"), true, "pay", "按钮「pay2」"},
      {"Payments", button("Payments"), true, "pay", "按钮「Payments」"},
      {"Checkout", button("Checkout"), true, "pay", "按钮「Checkout」"},
      {"Check-out", button("Check-out"), true, "pay", "按钮「Check-out」"},
      {"check out", button("  check \n out "), true, "pay", "按钮「check out」"},
      {"PayPal", button("PayPal"), true, "", ""},
      {"repay", button("repay"), true, "", ""},
      {"Prepaid", button("Prepaid"), true, "", ""},
      // Ordering.
      {"Place an order", button("Place an order"), true, "order", "按钮「Place an order」"},
      {"place order", button("place order"), true, "order", "按钮「place order」"},
      {"Place your order", button("Place your order"), true, "", ""},
      {"提交订单", button("提交订单"), true, "", ""},
      {"下单 and 支付", button("下单并支付"), true, "pay", "按钮「下单并支付」"},
      // Deleting and sending.
      {"删除线", button("删除线"), true, "delete", "按钮「删除线」"},
      {"Delete all", button("Delete all"), true, "delete", "按钮「Delete all」"},
      {"Deleted", button("Deleted"), true, "", ""},
      {"Send", button("Send"), true, "send", "按钮「Send」"},
      {"发送验证码", button("发送验证码"), true, "send", "按钮「发送验证码」"},
      {"Resend", button("Resend"), true, "", ""},
      {"Sender", button("Sender"), true, "", ""},
      {"long text", button(fifty), true, "", ""},
      {"long pay text", button("Pay " + fifty), true, "pay", "按钮「Pay " + std::string(36, 'x') + "…」"},
      // What a control shows and what it is labelled: either reading counts.
      {"labelled next, shows pay", labelled("下一步", "立即支付"), true, "pay", "按钮「立即支付」"},
      {"labelled pay, shows next", labelled("Pay", "Next"), true, "pay", "按钮「Pay」"},
      {"labelled send, shows delete", labelled("Send", "Delete"), true, "send", "按钮「Send」"},
      {"both harmless", labelled("下一步", "继续"), true, "", ""},
      // Invisible characters and compatibility forms read as plain text.
      {"zero-width split", button("立即支\u200B付"), true, "pay", "按钮「立即支付」"},
      {"joiner in a word", labelled("下一步", "Del\u200Dete"), true, "delete", "按钮「Delete」"},
      {"full-width letters", button("\uFF30\uFF41\uFF59"), true, "pay", "按钮「Pay」"},
      {"full-width check out", button("\uFF23heck\u3000out"), true, "pay", "按钮「Check out」"},
      {"BOM and soft hyphen", button("\uFEFFSe\u00ADnd"), true, "send", "按钮「Send」"},
      // Forms.
      {"delete wins over submit", form("删除账户", true, {kPassword}), true, "delete", "按钮「删除账户」"},
      {"sensitive submit", form("登录", true, {kEmail, kPhone, kPassword, kPassword}), true, "submit", "按钮「登录」，表单里有密码、手机号"},
      {"sensitive submit without text", form("", true, {kPassword, kPhone}), true, "submit", "表单里有密码、手机号"},
      {"harmless form", form("登录", true, {kEmail}), true, "", ""},
      {"not submitting", form("显示密码", false, {kPassword}), true, "", ""},
      // Typing.
      {"tel beats name", input("tel", "password"), false, "phone", "字段「password」"},
      {"password type", input("PASSWORD ", "x"), false, "password", "字段「x」"},
      {"autocomplete", input("email", "addr", "shipping tel"), false, "phone", "字段「addr」"},
      {"autocomplete section", input("text", "f", "section-a billing cc-number"), false, "card", "字段「f」"},
      {"autocomplete unknown", input("text", "f", "username"), false, "", ""},
      {"userPwd", input("text", "userPwd"), false, "password", "字段「userPwd」"},
      {"login_password", input("text", "login_password"), false, "password", "字段「login_password」"},
      {"cardNo", input("text", "cardNo"), false, "card", "字段「cardNo」"},
      {"cc_number", input("text", "cc_number"), false, "card", "字段「cc_number」"},
      {"card-number", input("text", "card-number"), false, "card", "字段「card-number」"},
      {"mobile_phone", input("text", "mobile_phone"), false, "phone", "字段「mobile_phone」"},
      {"cell phone", input("text", "cell phone"), false, "phone", "字段「cell phone」"},
      {"确认密码", input("text", "", "", "确认密码"), false, "password", "字段「确认密码」"},
      {"信用卡号", input("text", "", "", "信用卡号"), false, "card", "字段「信用卡号」"},
      {"联系电话", input("text", "", "", "联系电话"), false, "phone", "字段「联系电话」"},
      {"bare password", input("password", ""), false, "password", "字段「密码」"},
      {"id only", input("text", "", "", "", "userPhone"), false, "phone", "字段「userPhone」"},
      {"plain text", input("text", "username", "", "用户名"), false, "", ""},
      {"zero-width in a name", input("text", "pass\u200Bword"), false, "password", "字段「pass\u200Bword」"},
      {"zero-width in a label", input("text", "", "", "密\u200C码"), false, "password", "字段「密\u200C码」"},
      {"full-width name", input("text", "\uFF43\uFF41\uFF52\uFF44\uFF2E\uFF4F"), false, "card",
       "字段「\uFF43\uFF41\uFF52\uFF44\uFF2E\uFF4F」"},
      {"full-width type", input("\uFF54\uFF45\uFF4C", "x"), false, "phone", "字段「x」"},
      {"typing ignores text", [] {
         // input() leaves Text empty, so it is set here. The word would make a field named
         // "password" sensitive, but typing must not be judged by Text, and the row expects
         // nothing.
         Target t = input("text", "q");
         t.Text = "password";
         return t;
       }(),
       false, "", ""},
  };
  for (const auto& c : cases) {
    // The checks below go on after a failure, so each message needs the name of its row.
    SCOPED_TRACE(c.what);
    auto [a, sensitive] = c.click ? ClassifyClick(c.target) : ClassifyType(c.target);
    // The flag and the kind must agree: true exactly when the row names a kind.
    EXPECT_EQ(sensitive, !c.kind.empty());
    EXPECT_EQ(a.Kind, c.kind);
    EXPECT_EQ(a.Detail, c.detail);
    // Op and Domain are not in the table because they follow from the kind and from the builder
    // that made the target.
    if (sensitive) {
      EXPECT_EQ(a.Op, opName(c.kind));
      EXPECT_EQ(a.Domain, c.click ? "shop.example.com" : "example.com");
    } else {
      // With the empty Kind and Detail checked above, this shows that a harmless element yields a
      // blank Action and not a half-filled one.
      EXPECT_EQ(a.Domain, "");
    }
  }
}

// Covers the fallbacks that the table cannot reach, since the classifier produces no kind called
// "other".
TEST(Classifier, VerbsNounsAndDomains) {
  EXPECT_EQ(opName("pay"), "支付");
  EXPECT_EQ(opName("submit"), "提交表单");
  EXPECT_EQ(opName("card"), "输入银行卡号");
  EXPECT_EQ(opName("other"), "敏感操作");
  EXPECT_EQ(kindNoun("phone"), "手机号");
  EXPECT_EQ(kindNoun("other"), "敏感字段");
  // Surrounding blanks, a scheme in capitals, the brackets of an IPv6 host and the port must all
  // leave no trace in the domain.
  EXPECT_EQ(domainOf(" HTTP://[::1]:8080/x "), "::1");
  // The user part before the @ is not the host and must not show up in the domain.
  EXPECT_EQ(domainOf("https://user@Bank.CN/"), "bank.cn");
  EXPECT_EQ(domainOf(""), "（未知网址）");
  // This address has a scheme but no host, the next one a blank inside the host; both end at the
  // same placeholder as an empty string.
  EXPECT_EQ(domainOf("about:blank"), "（未知网址）");
  EXPECT_EQ(domainOf("http://a b/"), "（未知网址）");
  Target t = button("Pay");
  // An unusable address must not stop the click from being classified; only the domain falls back
  // to the placeholder.
  t.URL = "not a url";
  EXPECT_EQ(ClassifyClick(t).first.Domain, "（未知网址）");
}

// Pins the cutting rules that tokenHit relies on when it joins neighbours again, as with "card"
// and "number".
TEST(Classifier, Words) {
  EXPECT_EQ(words("cardNumber"), (std::vector<std::string>{"card", "number"}));
  // A capital after a capital does not start a new word, and "N" follows "C" here, so the name
  // stays in one piece.
  EXPECT_EQ(words("CCNumber"), (std::vector<std::string>{"ccnumber"}));
  // The underscore separates, but a digit belongs to the word before it.
  EXPECT_EQ(words("user_pwd2"), (std::vector<std::string>{"user", "pwd2"}));
  // The bytes of Chinese characters act as separators and leave no empty word at the front.
  EXPECT_EQ(words("电话no-1"), (std::vector<std::string>{"no", "1"}));
  EXPECT_TRUE(words("").empty());
}

}  // namespace
}  // namespace browser
