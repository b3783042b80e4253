/*
 * Fills one process-wide set of layout values (fonts, colours, picture strips, labels and column
 * widths) from an XML file. LoadLayoutFile parses the document, and Load walks its sections and
 * hands each attribute to the ReadLayout helpers together with the field that receives it. Small
 * readers cover the groups of attributes that recur, such as fonts and strips. Once the values are
 * in place, the group labels and the lost-partition text are passed on to the code that uses them,
 * so that step has to follow Load.
 */
#include "file_browser/LayoutValues.h"

#include <tinyxml.h>

#include "file_browser/BrowserXml.h"

namespace FileSelCtrl {
namespace {

// Accepts a null parent so that lookups can be chained: if PublicResource is absent, each lookup
// below it also gives null instead of dereferencing a missing element.
const TiXmlElement* Child(const TiXmlElement* parent, const char* name) {
  return parent != nullptr ? parent->FirstChildElement(name) : nullptr;
}

// The prefix lets one section hold several fonts. An empty prefix reads "Font" and "CharSet",
// while "Button" reads "ButtonFont" and "ButtonCharSet" from the same element.
void ReadFont(const TiXmlElement* section, const char* prefix, FontGroup* font) {
  const std::string p = prefix;
  ReadLayoutText(section, (p + "Font").c_str(), font->face, sizeof font->face);
  ReadLayoutInt(section, (p + "FontNumber").c_str(), &font->points);
  ReadLayoutInt(section, (p + "CharSet").c_str(), &font->charSet);
  ReadLayoutInt(section, (p + "CharWeight").c_str(), &font->weight);
}

// The section may be null here, since callers pass the result of Child unchecked. With large
// false, the fields for the 32 variant are left untouched.
void ReadStrip(const TiXmlElement* section, PictureStrip* strip, bool large) {
  ReadLayoutText(section, "FileName", strip->fileName, sizeof strip->fileName);
  ReadLayoutInt(section, "crMask", &strip->mask);
  ReadLayoutInt(section, "ItemWidth", &strip->itemWidth);
  if (!large) return;
  ReadLayoutText(section, "FileName32", strip->fileName32, sizeof strip->fileName32);
  ReadLayoutInt(section, "ItemWidth32", &strip->itemWidth32);
}

// A group name: a text of field 30 into the label.
void ReadLabel(const TiXmlElement* section, const char* attribute, std::string* label) {
  // Holds at most 29 bytes and the terminator, so a longer label is cut, including one that was
  // already set.
  char field[30];
  // Starts from the current label because the field is copied back unconditionally below; without
  // this, a read that writes nothing would leave undefined bytes to copy.
  std::snprintf(field, sizeof field, "%s", label->c_str());
  ReadLayoutText(section, attribute, field, sizeof field);
  *label = field;
}

}  // namespace

// Works in place on the current values, so a section skipped by one of the null checks keeps what
// it held before. A null root changes nothing, the texts included. The sizeof arguments rely on
// the destinations being character arrays; turning one into a pointer would pass the pointer's
// size instead of the buffer's.
void LayoutValues::Load(const TiXmlElement* root) {
  if (root == nullptr) return;
  const TiXmlElement* pub = Child(root, "PublicResource");
  ReadStrip(Child(pub, "CheckState"), &checkState, false);
  if (const TiXmlElement* s = Child(pub, "ViewButton")) {
    ReadLayoutText(s, "PreviewView", viewButton.previewView, sizeof viewButton.previewView);
    ReadLayoutText(s, "PreviewViewTip", viewButton.previewViewTip, sizeof viewButton.previewViewTip);
    ReadLayoutText(s, "IconView", viewButton.iconView, sizeof viewButton.iconView);
    ReadLayoutText(s, "IconViewTip", viewButton.iconViewTip, sizeof viewButton.iconViewTip);
    ReadLayoutText(s, "ReportView", viewButton.reportView, sizeof viewButton.reportView);
    ReadLayoutText(s, "ReportViewTip", viewButton.reportViewTip, sizeof viewButton.reportViewTip);
    ReadLayoutText(s, "SplitterView", viewButton.splitterView, sizeof viewButton.splitterView);
    ReadLayoutText(s, "SplitterViewTip", viewButton.splitterViewTip, sizeof viewButton.splitterViewTip);
    ReadLayoutInt(s, "ButtonWidth", &viewButton.buttonWidth);
    ReadLayoutInt(s, "ButtonHeight", &viewButton.buttonHeight);
  }
  ReadStrip(Child(pub, "Arrow"), &arrow, false);
  ReadStrip(Child(pub, "TreeTime"), &treeTime, true);
  ReadStrip(Child(pub, "TreeType"), &treeType, true);
  ReadLayoutInt(Child(pub, "SplitterBar"), "Color", &splitterColor);
  ReadLayoutInt(Child(pub, "SplitterBar"), "Width", &splitterWidth);
  ReadLayoutInt(Child(pub, "CommandCtrl"), "ColorTop", &commandColorTop);
  ReadLayoutInt(Child(pub, "CommandCtrl"), "ColorBottom", &commandColorBottom);
  // The attribute is called Width, but its value goes into the height field.
  ReadLayoutInt(Child(pub, "CommandCtrl"), "Width", &commandHeight);
  if (const TiXmlElement* s = Child(pub, "ScrollBar")) {
    ReadLayoutInt(s, "SBSize", &scrollBar.size);
    ReadLayoutText(s, "Normal", scrollBar.normal, sizeof scrollBar.normal);
    ReadLayoutText(s, "Hover", scrollBar.hover, sizeof scrollBar.hover);
    ReadLayoutText(s, "Click", scrollBar.click, sizeof scrollBar.click);
  }

  if (const TiXmlElement* s = Child(root, "TreeName")) {
    for (int i = 0; i < 4; ++i) {
      // Keys count from 0 here: TreeName0 to TreeName3.
      const std::string key = "TreeName" + std::to_string(i);
      ReadLayoutText(s, key.c_str(), treeNames[i], sizeof treeNames[i]);
    }
  }
  if (const TiXmlElement* s = Child(root, "TimeTree")) {
    // The position in this table is the index into groups.months, so Jan fills entry 0 and Dec
    // entry 11; reordering the keys would move labels to other months.
    static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    ReadLabel(s, "ModifyDate", &groups.dateRoot);
    for (int i = 0; i < 12; ++i) ReadLabel(s, kMonths[i], &groups.months[i]);
    ReadLabel(s, "OtherTime", &groups.dateOther);
  }
  if (const TiXmlElement* s = Child(root, "TypeTree")) {
    // As with the months, the order of the keys fixes which entry of groups.types each label
    // fills.
    static const char* const kTypes[7] = {"All", "Gra", "Aud", "Doc", "Vid", "Ema", "Oth"};
    for (int i = 0; i < 7; ++i) ReadLabel(s, kTypes[i], &groups.types[i]);
  }
  if (const TiXmlElement* s = Child(root, "TabCtrl")) {
    ReadLayoutInt(s, "crChNormal", &tab.chNormal);
    ReadLayoutInt(s, "crChSelected", &tab.chSelected);
    ReadLayoutInt(s, "crFillSelected", &tab.fillSelected);
    ReadLayoutInt(s, "crFillNormal", &tab.fillNormal);
    ReadLayoutInt(s, "crItemBorder", &tab.itemBorder);
    ReadLayoutInt(s, "crClose", &tab.close);
    ReadLayoutInt(s, "crFillCloseHover", &tab.fillCloseHover);
    ReadFont(s, "", &tab.font);
  }
  if (const TiXmlElement* s = Child(root, "FileListCtrl")) {
    for (int i = 0; i < 4; ++i) {
      // Column keys count from 1 while the array counts from 0, so Column1 fills columns[0] and
      // Column4 fills columns[3].
      const std::string key = "Column" + std::to_string(i + 1);
      const TiXmlElement* c = Child(s, key.c_str());
      ReadLayoutText(c, "Name", columns[i].name, sizeof columns[i].name);
      ReadLayoutInt(c, "Width", &columns[i].width);
    }
  }
  if (const TiXmlElement* s = Child(root, "HeaderCtrl")) {
    ReadFont(s, "", &header.font);
    ReadLayoutInt(s, "CharColor", &header.charColor);
    ReadLayoutInt(s, "crNormal", &header.normal);
    ReadLayoutInt(s, "crHover", &header.hover);
    ReadLayoutInt(s, "crItemBorder", &header.itemBorder);
    ReadLayoutInt(s, "crClickBorder", &header.clickBorder);
  }
  if (const TiXmlElement* s = Child(root, "IconView")) {
    ReadLayoutText(s, "SelectAll", iconView.selectAll, sizeof iconView.selectAll);
    ReadLayoutInt(s, "Height", &iconView.height);
    ReadLayoutInt(s, "crBG1", &iconView.bg1);
    ReadLayoutInt(s, "crBG2", &iconView.bg2);
    ReadLayoutInt(s, "crBorder", &iconView.border);
  }
  if (const TiXmlElement* s = Child(root, "Tag")) {
    // Key order sets the index in tag.grades: Bad is 0 and High is 3.
    static const char* const kGrades[4] = {"Bad", "Low", "Half", "High"};
    for (int i = 0; i < 4; ++i) ReadLayoutText(s, kGrades[i], tag.grades[i], sizeof tag.grades[i]);
    ReadFont(s, "", &tag.font);
    ReadLayoutInt(s, "CharColor", &tag.charColor);
    ReadLayoutInt(s, "crBackground1", &tag.background1);
    ReadLayoutInt(s, "crBackground2", &tag.background2);
    ReadLayoutInt(s, "crSelected", &tag.selected);
  }
  ReadLayoutInt(Child(root, "RightCommand"), "ButtonPos", &buttonPos);
  if (const TiXmlElement* s = Child(root, "PreviewWnd")) {
    ReadFont(s, "", &preview.font);
    ReadLayoutText(s, "Button", preview.button, sizeof preview.button);
    // Reads a second font from the same element; the prefix keeps its attributes apart from the
    // unprefixed ones read above.
    ReadFont(s, "Button", &preview.buttonFont);
    ReadLayoutInt(s, "crCharNormal", &preview.charNormal);
    ReadLayoutInt(s, "crIconBorder", &preview.iconBorder);
  }
  texts.Load(root);
}

// Counts the leading columns up to the first with width 0, at most four. Widths 80, 60, 0, 90 give
// 2: the fourth is not counted although its width is set.
int LayoutValues::ColumnCount() const {
  int n = 0;
  while (n < 4 && columns[n].width != 0) ++n;
  return n;
}

LayoutValues& GetLayoutValues() {
  // Constructed on the first call and shared by all callers, so what LoadLayoutFile changes shows
  // through every reference obtained earlier.
  static LayoutValues values;
  return values;
}

bool LoadLayoutFile(const std::string& path) {
  TiXmlDocument doc;
  // Returns before the shared values are touched, so a failed load leaves the current layout and
  // labels as they were.
  if (!LoadBrowserXml(path, &doc)) return false;
  LayoutValues& values = GetLayoutValues();
  values.Load(doc.RootElement());
  SetGroupLabels(values.groups);
  SetLostPartitionText(values.texts.Get("LostPartition"));
  return true;
}

}  // namespace FileSelCtrl
