// The layout values of the browser's panes as the layout file ("FileSelCtrl.xml") gives them:
// one process-wide set, starting at the built-in defaults and overwritten by every successful
// reading of the file (each section by the reading rules of ReadLayoutInt and ReadLayoutText).
// The panes that apply them to windows come with the views; the type and date group names are
// handed to the group nodes here.
#pragma once

#include <cstdint>
#include <string>

#include "file_browser/FileGroups.h"
#include "file_browser/FileSelCtrlConfig.h"

class TiXmlElement;

namespace FileSelCtrl {

// A colour reference: red in the low byte, then green, then blue.
constexpr int32_t Rgb(int r, int g, int b) { return r | (g << 8) | (b << 16); }

struct FontGroup {
  char face[20];
  int32_t points;
  int32_t charSet;  // one byte is used
  int32_t weight;
};

struct PictureStrip {
  char fileName[30];
  int32_t mask;
  int32_t itemWidth;
  char fileName32[30];  // group icons only
  int32_t itemWidth32;
};

struct LayoutValues {
  // PublicResource
  PictureStrip checkState{"CheckState.bmp", 16711935, 16, "", 0};
  struct {
    char previewView[30] = "preview.bmp";
    char previewViewTip[30] = "Preview";
    char iconView[30] = "view_row.bmp";
    char iconViewTip[30] = "Large icons";
    char reportView[30] = "view_list.bmp";
    char reportViewTip[30] = "Details";
    char splitterView[30] = "view_preview.bmp";
    char splitterViewTip[30] = "Preview pane";
    int32_t buttonWidth = 27;
    int32_t buttonHeight = 20;
  } viewButton;
  PictureStrip arrow{"Arrange.bmp", 16711935, 12, "", 0};
  PictureStrip treeTime{"icon_time.bmp", 16711935, 16, "icon_time_32.bmp", 32};
  PictureStrip treeType{"icon_type.bmp", 16711935, 16, "icon_type_32.bmp", 32};
  int32_t splitterColor = 13882323;
  int32_t splitterWidth = 1;
  int32_t commandColorTop = 16775153;
  int32_t commandColorBottom = 14932426;
  int32_t commandHeight = 32;
  struct {
    int32_t size = 9;
    char normal[30] = "slider_normal.bmp";
    char hover[30] = "slider_hover.bmp";
    char click[30] = "slider_press.bmp";
  } scrollBar;
  // TreeName
  char treeNames[4][20] = {"Path", "Type", "Time", "Search"};
  // TimeTree and TypeTree: the group names
  GroupLabels groups;
  // TabCtrl
  struct {
    int32_t chNormal = Rgb(155, 158, 163);
    int32_t chSelected = Rgb(83, 99, 120);
    int32_t fillSelected = Rgb(255, 255, 255);
    int32_t fillNormal = Rgb(127, 127, 127);
    int32_t itemBorder = Rgb(150, 150, 150);
    int32_t close = Rgb(5, 5, 5);
    int32_t fillCloseHover = Rgb(255, 255, 255);
    FontGroup font{"Arial", 10, 1, 400};
  } tab;
  // FileListCtrl: the report view's columns; the list ends at the first width of 0.
  struct Column {
    char name[20];
    int32_t width;
  };
  Column columns[4] = {{"Name", 240}, {"Date", 160}, {"Type", 140}, {"Size", 100}};
  // HeaderCtrl
  struct {
    FontGroup font{"Arial", 10, 1, 400};
    int32_t charColor = 9079435;
    int32_t normal = 16579836;
    int32_t hover = 16446960;
    int32_t itemBorder = 15657187;
    int32_t clickBorder = 14273472;
  } header;
  // IconView
  struct {
    char selectAll[20] = "Select all";
    int32_t height = 35;
    int32_t bg1 = 15987699;
    int32_t bg2 = 16382457;
    int32_t border = 15527148;
  } iconView;
  // Tag
  struct {
    char grades[4][20] = {"Bad", "Poor", "Medium", "Good"};
    FontGroup font{"Arial", 10, 1, 400};
    int32_t charColor = 0;
    int32_t background1 = 16579836;
    int32_t background2 = 16119027;
    int32_t selected = 16709601;
  } tag;
  // RightCommand
  int32_t buttonPos = 120;
  // PreviewWnd
  struct {
    FontGroup font{"Arial", 10, 1, 400};
    char button[20] = "Preview";
    FontGroup buttonFont{"Arial", 10, 1, 900};
    int32_t charNormal = 6908265;
    int32_t iconBorder = 16115158;
  } preview;
  PreviewTexts texts;

  // Reads every section of the document's root element (null: nothing changes).
  void Load(const TiXmlElement* root);
  // The number of report columns: up to the first whose width is 0.
  int ColumnCount() const;
};

// The process-wide values (read and changed on the user-interface thread).
LayoutValues& GetLayoutValues();
// Reads the layout file into the process-wide values and gives the group nodes their names;
// false, and nothing changed, when the file is missing, too large, too deep or not well-formed.
bool LoadLayoutFile(const std::string& path);

}  // namespace FileSelCtrl
