/*
 * Builds the JavaScript that the session evaluates in a page and reads back the record of the
 * inspect script. The snapshot script writes a number into an attribute of each element it lists;
 * the inspect, click and typing scripts find their element again by that attribute, so their
 * numbers hold only until the next snapshot or a new document. Each script is a function called on
 * the spot, so its constants stay out of the page's global scope and it can run again on the same
 * page.
 */
#include "browser/scripts.h"

namespace browser {

namespace {

// Shared by the inspect, click and typing scripts: the element that carries number N.
std::string findMarked(int n) {
  // The number goes in as plain decimal digits, so it needs no escaping. The line declares `el` in
  // the script around it and leaves it null when nothing matches, so each caller must test it
  // next. The attribute name has to equal MARK in the snapshot script.
  return "const el = document.querySelector('[data-kolvane-ref=\"" + std::to_string(n) + "\"]');\n";
}

// Shared by the snapshot and inspect scripts: an element's label and its field record.
const char* const kFieldJS = R"JS(
  const clean = (v) => (v == null ? '' : String(v)).replace(/\s+/g, ' ').trim().slice(0, 80);
  const rendered = (e) => (typeof e.innerText === 'string' ? e.innerText : e.textContent) || '';
  const labelOf = (e) => {
    const aria = e.getAttribute('aria-label');
    if (aria !== null && aria !== '') return clean(aria);
    const ids = (e.getAttribute('aria-labelledby') || '').split(/\s+/).filter(Boolean);
    let t = clean(ids.map((id) => document.getElementById(id)).filter(Boolean).map(rendered).join(' '));
    if (t) return t;
    if (e.labels && e.labels.length) {
      t = clean(Array.from(e.labels).map(rendered).join(' '));
      if (t) return t;
    }
    const enclosing = e.closest('label');
    if (enclosing) {
      t = clean(rendered(enclosing));
      if (t) return t;
    }
    return clean(e.getAttribute('placeholder'));
  };
  const field = (e) => ({
    type: (e.getAttribute('type') || (typeof e.type === 'string' ? e.type : '')).toLowerCase(),
    name: e.getAttribute('name') || '',
    id: e.id || '',
    autocomplete: (e.getAttribute('autocomplete') || '').toLowerCase(),
    label: labelOf(e),
  });
)JS";

}  // namespace

// Old marks are removed before new ones are set, or an element hidden since the last snapshot
// would keep a number that another now has. Numbers follow document order and count only visible
// candidates: a hidden button between two shown ones leaves them 1 and 2. A password field's value
// is never used as a name; another value used as a name brings `unvalued` and the field record,
// from which Session::snapshot decides whether to swap it out.
const std::string& snapshotJS() {
  static const std::string js = std::string("(() => {") + kFieldJS + R"JS(
  const MARK = 'data-kolvane-ref';
  const ROLES = ['button', 'link', 'textbox', 'checkbox', 'combobox'];
  const TAGS = ['A', 'BUTTON', 'INPUT', 'TEXTAREA', 'SELECT', 'SUMMARY'];
  const roleOf = (el) => (el.getAttribute('role') || '').toLowerCase();
  const typeOf = (el) => (typeof el.type === 'string' ? el.type : '').toLowerCase();
  const visible = (el) => {
    const cs = getComputedStyle(el);
    if (cs.display === 'none' || cs.visibility === 'hidden' || cs.opacity === '0') return false;
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  };
  const kindOf = (el) => {
    const role = roleOf(el), type = typeOf(el), tag = el.tagName.toUpperCase();
    if (role === 'checkbox' || type === 'checkbox' || type === 'radio') return '勾选';
    if (role === 'combobox' || tag === 'SELECT') return '选择';
    if (role === 'link' || tag === 'A') return '链接';
    if (role === 'button' || tag === 'BUTTON' || tag === 'SUMMARY' || type === 'button' || type === 'submit' || type === 'reset') return '按钮';
    return '输入框';
  };
  // An element's name; when that is the field's value, also the name it has without the value,
  // so that the values of sensitive fields can be kept out of the snapshot.
  const nameOf = (el) => {
    const tidy = (t) => t.replace(/\s+/g, ' ').trim().slice(0, 80);
    const own = typeof el.innerText === 'string' ? el.innerText : el.textContent;
    for (const t of [el.getAttribute('aria-label'), own, el.getAttribute('placeholder')]) {
      if (typeof t === 'string' && t !== '') return {name: tidy(t)};
    }
    const attr = el.getAttribute('name') || '';
    if (typeof el.value === 'string' && el.value !== '' && typeOf(el) !== 'password')
      return {name: tidy(el.value), unvalued: tidy(attr)};
    return {name: tidy(attr)};
  };
  for (const el of document.querySelectorAll('[' + MARK + ']')) el.removeAttribute(MARK);
  const items = [];
  for (const el of document.querySelectorAll('a,button,input,textarea,select,summary,[role]')) {
    if (items.length >= 80) break;
    if (!TAGS.includes(el.tagName.toUpperCase()) && !ROLES.includes(roleOf(el))) continue;
    if (!visible(el)) continue;
    const n = items.length + 1;
    el.setAttribute(MARK, String(n));
    const named = nameOf(el);
    const item = {n: n, kind: kindOf(el), name: named.name};
    if ('unvalued' in named) {
      item.unvalued = named.unvalued;
      item.field = field(el);
    }
    items.push(item);
  }
  let text = document.body ? (document.body.innerText || '') : '';
  text = text.replace(/\n{3,}/g, '\n\n').trim();
  if (text.length > 6000) text = text.slice(0, 6000) + '…';
  return {title: document.title || '', url: location.href || '', text: text, items: items};
})())JS";
  // The text is joined once, on the first call, and the reference stays valid until the program's
  // statics are destroyed.
  return js;
}

// The form is the element's own `form`, else the one its `form` attribute names, else the nearest
// enclosing one. Whether it submits is judged by the type attribute, so a button without one
// submits inside a form. `text` prefers the aria-label while `visible` ignores it: a submit input
// labelled "Next" with the value "Pay" gives "Next" and "Pay". Password and tel fields give only
// their label as text and nothing as visible. When no element matches, only `found` and `url` come
// back.
std::string inspectJS(int n) {
  return "(() => {" + std::string(kFieldJS) + findMarked(n) + R"JS(  if (!el) return {found: false, url: location.href || ''};
  let form = el.form || null;
  if (!form) {
    const ref = el.getAttribute('form');
    if (ref) {
      const f = document.getElementById(ref);
      if (f && f.tagName.toUpperCase() === 'FORM') form = f;
    }
  }
  if (!form) form = el.closest('form');
  const tag = el.tagName.toLowerCase();
  const typeAttr = el.getAttribute('type');
  const ta = (typeAttr || '').toLowerCase();
  let submits = false;
  if (form) {
    if (tag === 'input') submits = ta === 'submit' || ta === 'image';
    else if (tag === 'button') submits = ta === '' || ta === 'submit';
  }
  let text;
  if (ta === 'password' || ta === 'tel') {
    text = labelOf(el);
  } else {
    const tries = [el.getAttribute('aria-label'), rendered(el), el.getAttribute('alt')];
    if (['submit', 'button', 'reset', 'image'].includes(ta) && typeof el.value === 'string') tries.push(el.value);
    tries.push(labelOf(el));
    text = '';
    for (const t of tries) {
      if (typeof t === 'string' && t !== '') { text = t; break; }
    }
  }
  // What the element shows, apart from what it is labelled for assistive technology.
  let visible = '';
  if (ta !== 'password' && ta !== 'tel') {
    visible = clean(rendered(el));
    if (!visible && ['submit', 'button', 'reset'].includes(ta) && typeof el.value === 'string') visible = clean(el.value);
    if (!visible && ta === 'image') visible = clean(el.getAttribute('alt'));
  }
  const fields = form ? Array.from(form.querySelectorAll('input,textarea,select')).map(field) : [];
  return Object.assign({found: true, url: location.href || '', tag: tag}, field(el), {
    role: (el.getAttribute('role') || '').toLowerCase(),
    text: clean(text),
    visible: visible,
    inForm: !!form,
    submits: submits,
    fields: fields,
  });
})())JS";
}

// An empty answer means that no element has the number, which Session::act turns into kReadFirst.
// A click that navigates can destroy the script's context before 'ok' arrives, so act does not
// take a lost answer as a failed click.
std::string clickJS(int n) {
  return "(() => {\n" + findMarked(n) + R"JS(  if (!el) return '';
  el.click();
  return 'ok';
})())JS";
}

// Replaces the whole content instead of appending. Setting a value from a script fires no events,
// so input and change are dispatched by hand, bubbling so that listeners on ancestors hear them
// too.
std::string typeJS(int n, std::string_view text) {
  // The escaped literal keeps "</script>", U+2028 and U+2029 from ending or breaking the script.
  std::string literal = base::MarshalEscaped(base::Json(std::string(text)));
  // The literal brings its own quotes, so it stands directly after the equals sign.
  return "(() => {\n" + findMarked(n) + "  if (!el) return '';\n  const text = " + literal + R"JS(;
  el.focus();
  if (el.isContentEditable) el.textContent = text;
  else if ('value' in el) el.value = text;
  else el.textContent = text;
  el.dispatchEvent(new Event('input', {bubbles: true}));
  el.dispatchEvent(new Event('change', {bubbles: true}));
  return 'ok';
})())JS";
}

// Stops at the first member that fails to read, which can leave `out` partly filled;
// Session::Inspect then drops it.
base::Status FromJSON(const base::Json& j, inspectSnap& out) {
  base::ObjectReader r(j);
  // The keys must match those that inspectJS and its field() write; a new text member needs an
  // entry in both places.
  for (auto [key, field] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"url", &out.URL}, {"tag", &out.Tag}, {"type", &out.Type}, {"role", &out.Role}, {"text", &out.Text},
           {"visible", &out.Visible},
           {"name", &out.Name}, {"id", &out.ID}, {"autocomplete", &out.Autocomplete}, {"label", &out.Label}}) {
    if (auto s = r.Get(key, *field); !s) return s;
  }
  if (auto s = r.Get("found", out.Found); !s) return s;
  if (auto s = r.Get("inForm", out.InForm); !s) return s;
  if (auto s = r.Get("submits", out.Submits); !s) return s;
  // The entries come from field(), which writes no `fields` key, so the nesting ends after one
  // level.
  return r.Get("fields", out.Fields);
}

}  // namespace browser
