/*
 * Builds the icon set during static initialization: each constant hands its SVG shapes to
 * mustIcon, which wraps them in the shared header and footer and parses the result. All then pairs
 * the finished icons with their names by address, so callers can walk the set without copying a
 * drawing. Within this file the constants are built from top to bottom, but their order against
 * static initializers in other files is unspecified, so icons should be read from code that runs
 * after start-up.
 */
#include "icons/icons.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace icons {

// The shared constants are string views, so the text is first copied into an owned string that can
// grow. Both are constexpr and therefore ready before the first icon below is built, whatever the
// initialization order.
gui::Svg mustIcon(std::string_view shapes) {
  std::string text(kHeader);
  text += shapes;
  text += kFooter;
  auto svg = gui::ParseSvg(text);
  // The error may be read only on this branch and the value only after it. A bad icon ends the
  // process here, so no caller has to handle a missing drawing.
  if (!svg) {
    std::fprintf(stderr, "图标无法解析：%s\n", svg.error().message.c_str());
    std::abort();
  }
  // Dereferencing gives an lvalue, which a plain return would copy; the explicit move hands the
  // parsed drawing over instead.
  return std::move(*svg);
}

// The header's extern declaration gives these constants external linkage; a namespace-level const
// would otherwise be private to this file. The raw strings end only at the svg delimiter, so
// attribute quotes need no escaping. Uppercase path commands are absolute and lowercase ones
// relative: M12 5v14 runs from (12,5) to (12,19).
const gui::Svg Plus = mustIcon(R"svg(<path d="M12 5v14M5 12h14"/>)svg");
// The handle ends at (16,16), where the ring's diagonal lies: 11 + 7 × 0.707 is about 15.95.
// Moving or resizing the circle means moving this end too.
const gui::Svg Search = mustIcon(R"svg(<circle cx="11" cy="11" r="7"/><path d="M20 20l-4-4"/>)svg");
// The antenna stops at y 4.5, the lower edge of its dot (centre 3.5, radius 1), so the line does
// not cross the circle.
const gui::Svg Robot = mustIcon(R"svg(<rect x="4" y="8" width="16" height="12" rx="2"/><path d="M12 8V4.5"/><circle cx="12" cy="3.5" r="1"/><path d="M2 13v3M22 13v3M9 13v2M15 13v2"/>)svg");
// The second person is drawn as open arcs on the right only, which makes it appear to stand behind
// the first.
const gui::Svg Group = mustIcon(R"svg(<circle cx="9" cy="8" r="3.5"/><path d="M3 20v-1a5 5 0 0 1 5-5h2a5 5 0 0 1 5 5v1"/><path d="M15.5 4.6a3.5 3.5 0 0 1 0 6.8"/><path d="M17.5 14.2A5 5 0 0 1 21 19v1"/>)svg");
const gui::Svg Terminal = mustIcon(R"svg(<path d="M5 7l5 5-5 5"/><path d="M12 18h7"/>)svg");
// Eight teeth of four points each, alternating between pairs at about 7.2 and 9.5 units from the
// centre (12,12). The outer radius plus half the stroke gives 10.5, which stays inside the grid.
const gui::Svg Gear = mustIcon(R"svg(<path d="M19.17 12.67 L21.24 14.19 L20.09 16.99 L17.54 16.60 L16.60 17.54 L16.99 20.09 L14.19 21.24 L12.67 19.17 L11.33 19.17 L9.81 21.24 L7.01 20.09 L7.40 17.54 L6.46 16.60 L3.91 16.99 L2.76 14.19 L4.83 12.67 L4.83 11.33 L2.76 9.81 L3.91 7.01 L6.46 7.40 L7.40 6.46 L7.01 3.91 L9.81 2.76 L11.33 4.83 L12.67 4.83 L14.19 2.76 L16.99 3.91 L16.60 6.46 L17.54 7.40 L20.09 7.01 L21.24 9.81 L19.17 11.33Z"/><circle cx="12" cy="12" r="3"/>)svg");
const gui::Svg Human = mustIcon(R"svg(<circle cx="12" cy="8" r="4"/><path d="M4 21v-1a7 7 0 0 1 7-7h2a7 7 0 0 1 7 7v1"/>)svg");
const gui::Svg SidePanel = mustIcon(R"svg(<rect x="3" y="3" width="18" height="18" rx="2"/><path d="M15 3v18"/>)svg");
const gui::Svg Cross = mustIcon(R"svg(<path d="M6 6l12 12M18 6L6 18"/>)svg");
const gui::Svg Collapse = mustIcon(R"svg(<path d="M6 7l5 5-5 5M13 7l5 5-5 5"/>)svg");
const gui::Svg ArrowUp = mustIcon(R"svg(<path d="M12 19V5M5 12l7-7 7 7"/>)svg");
const gui::Svg Book = mustIcon(R"svg(<path d="M12 7a3 3 0 0 0-3-3H2v14h7a3 3 0 0 1 3 3z"/><path d="M12 7a3 3 0 0 1 3-3h7v14h-7a3 3 0 0 0-3 3"/>)svg");
const gui::Svg Chip = mustIcon(R"svg(<rect x="6" y="6" width="12" height="12" rx="2"/><rect x="9.5" y="9.5" width="5" height="5" rx="1"/><path d="M9 2v4M15 2v4M9 18v4M15 18v4M2 9h4M2 15h4M18 9h4M18 15h4"/>)svg");
const gui::Svg Megaphone = mustIcon(R"svg(<path d="M4 9.5h3L17 5v14L7 14.5H4a1 1 0 0 1-1-1v-3a1 1 0 0 1 1-1z"/><path d="M7 14.5l1.5 5h3l-1.3-4"/><path d="M20.5 10v4"/>)svg");
const gui::Svg Compose = mustIcon(R"svg(<path d="M12 4H6a2 2 0 0 0-2 2v12a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2v-6"/><path d="M18.4 3.6a2 2 0 0 1 2.8 2.8L12 15.6l-3.5.9.9-3.5z"/>)svg");
// The large-arc flag sends the radius 9 arc the long way round from (3,12) to (5.6,5.6); with 0 it
// would draw just the short piece. The line to (3,8) then meets the corner of the arrowhead.
const gui::Svg History = mustIcon(R"svg(<path d="M3 12a9 9 0 1 0 2.6-6.4L3 8"/><path d="M3 3v5h5"/><path d="M12 7v5l3.5 2"/>)svg");
const gui::Svg Eye = mustIcon(R"svg(<path d="M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12z"/><circle cx="12" cy="12" r="3"/>)svg");
const gui::Svg EyeOff = mustIcon(R"svg(<path d="M6.6 6.6C3.6 8.4 2 12 2 12s3.5 7 10 7c2 0 3.7-.6 5.2-1.5"/><path d="M10 5.2c.6-.1 1.3-.2 2-.2 6.5 0 10 7 10 7s-.8 1.6-2.3 3.3"/><path d="M9.9 9.9a3 3 0 0 0 4.2 4.2"/><path d="M3 3l18 18"/>)svg");
// Each track is broken where its knob sits, because the circles are unfilled and a full line would
// show through. On the first row the knob spans x 6 to 10, so the line stops at 6 and resumes at
// 10.
const gui::Svg Sliders = mustIcon(R"svg(<path d="M3 6h3M10 6h11M3 12h11M18 12h3M3 18h5M12 18h9"/><circle cx="8" cy="6" r="2"/><circle cx="16" cy="12" r="2"/><circle cx="10" cy="18" r="2"/>)svg");
const gui::Svg ChevronDown = mustIcon(R"svg(<path d="M6 9l6 6 6-6"/>)svg");
const gui::Svg ChevronLeft = mustIcon(R"svg(<path d="M15 6l-6 6 6 6"/>)svg");
const gui::Svg ChevronRight = mustIcon(R"svg(<path d="M9 6l6 6-6 6"/>)svg");
const gui::Svg Check = mustIcon(R"svg(<path d="M20 6L9 17l-5-5"/>)svg");
const gui::Svg Copy = mustIcon(R"svg(<rect x="8" y="8" width="13" height="13" rx="2"/><path d="M16 8V5a2 2 0 0 0-2-2H5a2 2 0 0 0-2 2v9a2 2 0 0 0 2 2h3"/>)svg");
const gui::Svg Steps = mustIcon(R"svg(<path d="M4 3v14a3 3 0 0 0 3 3h1"/><path d="M4 8h4M4 14h4"/><path d="M12 8h9M12 14h9M12 20h9"/>)svg");
// The slash ends on the ring: 12 − 9 × 0.707 is about 5.6, and the opposite end is 5.6 + 12.8 =
// 18.4.
const gui::Svg Ban = mustIcon(R"svg(<circle cx="12" cy="12" r="9"/><path d="M5.6 5.6l12.8 12.8"/>)svg");
const gui::Svg Brain = mustIcon(R"svg(<path d="M12 5a3 3 0 0 0-5.5-1.6A3.5 3.5 0 0 0 3.5 8a3.5 3.5 0 0 0 0 6.5 3.5 3.5 0 0 0 3 5A3 3 0 0 0 12 19z"/><path d="M12 5a3 3 0 0 1 5.5-1.6A3.5 3.5 0 0 1 20.5 8a3.5 3.5 0 0 1 0 6.5 3.5 3.5 0 0 1-3 5A3 3 0 0 1 12 19"/><path d="M12 5v14"/><path d="M8 9.5a2.5 2.5 0 0 1 2 2.5M16 9.5a2.5 2.5 0 0 0-2 2.5"/>)svg");
const gui::Svg Picture = mustIcon(R"svg(<rect x="3" y="3" width="18" height="18" rx="2"/><circle cx="9" cy="9" r="2"/><path d="M21 15l-5-5L5 21"/>)svg");
const gui::Svg File = mustIcon(R"svg(<path d="M14 3H6a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V9z"/><path d="M14 3v6h6"/>)svg");
// The first two paths repeat the File outline, so a change to one icon's page shape must be made
// in both to keep them matching.
const gui::Svg FileText = mustIcon(R"svg(<path d="M14 3H6a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V9z"/><path d="M14 3v6h6"/><path d="M8 13h8M8 17h8M8 9h2"/>)svg");
const gui::Svg Slides = mustIcon(R"svg(<path d="M2 3h20"/><path d="M3 3v10a2 2 0 0 0 2 2h14a2 2 0 0 0 2-2V3"/><path d="M12 15v4M8 21l4-2 4 2"/>)svg");
const gui::Svg Video = mustIcon(R"svg(<rect x="2" y="6" width="14" height="12" rx="2"/><path d="M16 10.5l6-3.5v10l-6-3.5"/>)svg");
const gui::Svg Trash = mustIcon(R"svg(<path d="M3 6h18"/><path d="M8 6V4a1 1 0 0 1 1-1h6a1 1 0 0 1 1 1v2"/><path d="M5 6l1 13.5A2 2 0 0 0 8 21h8a2 2 0 0 0 2-1.5L19 6"/><path d="M10 11v6M14 11v6"/>)svg");
const gui::Svg Pause = mustIcon(R"svg(<rect x="6" y="4" width="4" height="16" rx="1"/><rect x="14" y="4" width="4" height="16" rx="1"/>)svg");
const gui::Svg Play = mustIcon(R"svg(<polygon points="7 4 19 12 7 20 7 4"/>)svg");
const gui::Svg Pencil = mustIcon(R"svg(<path d="M17 3a2.8 2.8 0 0 1 4 4L7.5 20.5 2 22l1.5-5.5z"/><path d="M15 5l4 4"/>)svg");
// The dots set their own fill, overriding the fill of none inherited from the header. The
// inherited stroke still applies, so each dot reaches 1.25 + 1 = 2.25 units from its centre.
const gui::Svg Grip = mustIcon(R"svg(<circle cx="9" cy="6" r="1.25" fill="currentColor"/><circle cx="15" cy="6" r="1.25" fill="currentColor"/><circle cx="9" cy="12" r="1.25" fill="currentColor"/><circle cx="15" cy="12" r="1.25" fill="currentColor"/><circle cx="9" cy="18" r="1.25" fill="currentColor"/><circle cx="15" cy="18" r="1.25" fill="currentColor"/>)svg");
const gui::Svg Upgrade = mustIcon(R"svg(<circle cx="12" cy="12" r="9"/><path d="M12 16V8M8 12l4-4 4 4"/>)svg");
const gui::Svg Key = mustIcon(R"svg(<circle cx="7.5" cy="15.5" r="4.5"/><path d="M10.7 12.3L21 2M16 7l3 3M19 4l2 2"/>)svg");
const gui::Svg Grid = mustIcon(R"svg(<rect x="3" y="3" width="7" height="7" rx="1"/><rect x="14" y="3" width="7" height="7" rx="1"/><rect x="3" y="14" width="7" height="7" rx="1"/><rect x="14" y="14" width="7" height="7" rx="1"/>)svg");

// The table is built on the first call and the same one is returned afterwards. It holds addresses
// of the constants above and views of string literals, both of which last as long as the program,
// so callers may keep them. Position matters: callers use the index to identify an icon. A new
// icon needs its declaration in the header, its definition above and an entry here.
const std::vector<std::pair<std::string_view, const gui::Svg*>>& All() {
  static const std::vector<std::pair<std::string_view, const gui::Svg*>> all = {
      {"Plus", &Plus},
      {"Search", &Search},
      {"Robot", &Robot},
      {"Group", &Group},
      {"Terminal", &Terminal},
      {"Gear", &Gear},
      {"Human", &Human},
      {"SidePanel", &SidePanel},
      {"Cross", &Cross},
      {"Collapse", &Collapse},
      {"ArrowUp", &ArrowUp},
      {"Book", &Book},
      {"Chip", &Chip},
      {"Megaphone", &Megaphone},
      {"Compose", &Compose},
      {"History", &History},
      {"Eye", &Eye},
      {"EyeOff", &EyeOff},
      {"Sliders", &Sliders},
      {"ChevronDown", &ChevronDown},
      {"ChevronLeft", &ChevronLeft},
      {"ChevronRight", &ChevronRight},
      {"Check", &Check},
      {"Copy", &Copy},
      {"Steps", &Steps},
      {"Ban", &Ban},
      {"Brain", &Brain},
      {"Picture", &Picture},
      {"File", &File},
      {"FileText", &FileText},
      {"Slides", &Slides},
      {"Video", &Video},
      {"Trash", &Trash},
      {"Pause", &Pause},
      {"Play", &Play},
      {"Pencil", &Pencil},
      {"Grip", &Grip},
      {"Upgrade", &Upgrade},
      {"Key", &Key},
      {"Grid", &Grid},
  };
  return all;
}

}  // namespace icons
