/*
 * Loads the current mailing's text into a plain text box and, on save, writes it back re-wrapped
 * to the shared record; closing by any other way leaves the record as it was. Line ends change on
 * the way: the stored CR becomes CR LF and then LF for the box, and LF becomes CR LF again before
 * wrapText(). The menu items and the save key lead to the same member functions. The font is
 * measured, not assumed, so that a full 79-column line fits the box.
 */
#include "client/app/text_window.h"

#include <QAction>
#include <QClipboard>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QShortcut>
#include <QTextCursor>
#include <QVBoxLayout>
#include <optional>

#include "client/app/client.h"
#include "client/app/look.h"
#include "client/core/reply_fields.h"
#include "client/kit/qt/kit_windows.h"

namespace app {
namespace {

constexpr int kLineWidth = 79;

QAction* item(QMenu* menu, const char* name, const QString& caption) {
  QAction* a = menu->addAction(caption);
  a->setObjectName(name);
  return a;
}

// The width left for text. It can be asked before the window is shown, because the scroll bar's
// size hint does not depend on layout.
int roomFor(const QPlainTextEdit* box) {
  return box->width() - box->verticalScrollBar()->sizeHint().width() -
         2 * static_cast<int>(box->document()->documentMargin()) - 4;
}

}  // namespace

// Checks the 95 characters from blank to tilde against the advance of M, then one whole line: at 8
// pixels a character, 79 of them must measure exactly 632.
bool advancesEqually(const QFont& font) {
  const QFontMetrics fm(font);
  const int width = fm.horizontalAdvance(QLatin1Char('M'));
  // Without this, a font that reports zero for everything would count as equal.
  if (width <= 0) return false;
  for (char c = ' '; c <= '~'; ++c)
    if (fm.horizontalAdvance(QLatin1Char(c)) != width) return false;
  // Kerning or rounding can make a line differ from its characters' sum.
  return fm.horizontalAdvance(QString(kLineWidth, 'i')) == kLineWidth * width;
}

// Size comes before family: every family is tried at 16 pixels before any at 15. In a room of 550
// pixels an advance of 7 needs 553 and is passed over, while 6 needs 474 and is taken.
QFont columnFont(int room) {
  QStringList families{
      QFontDatabase::systemFont(QFontDatabase::FixedFont).family(),
      "monospace",
      "DejaVu Sans Mono",
      "Liberation Mono",
      "Noto Mono",
      "Noto Sans Mono",
      "Courier New"};
  for (const QString& f : QFontDatabase::families())
    if (QFontDatabase::isFixedPitch(f)) families << f;
  // The first occurrence stays, so the preferred families keep their place ahead of the installed
  // ones.
  families.removeDuplicates();
  std::optional<QFont> smallest;
  for (int px = 16; px >= 6; --px) {
    for (const QString& family : families) {
      QFont f(family);
      f.setStyleHint(QFont::TypeWriter);
      f.setKerning(false);
      f.setPixelSize(px);
      if (!advancesEqually(f)) continue;
      if (QFontMetrics(f).horizontalAdvance(QString(kLineWidth, 'M')) <= room)
        return f;
      // Overwritten as the sizes fall, so after the loops it holds a candidate of the smallest
      // size that measured equal.
      smallest = f;
    }
  }
  if (smallest) return *smallest;
  // Reached only when no family measured equal at any size; columns may then not line up.
  QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  f.setPixelSize(6);
  return f;
}

TextWindow::TextWindow(Client& client, QWidget* parent)
    : PlacedDialog(parent, "formEdit", true), client_(client) {
  setObjectName("formEditMsg");
  setWindowTitle("Message Entry");
  paintGrey(this);

  auto* bar = new QMenuBar(this);
  bar->setObjectName("menuBar");
  QMenu* file = bar->addMenu("&File");
  file->setObjectName("mnu_File");
  QAction* save = item(file, "mnu_Save", "&Save && exit");
  file->addSeparator()->setObjectName("mnu_Seperator");
  QAction* exitItem = item(file, "mnu_exit", "E&xit");
  QMenu* edit = bar->addMenu("&Edit");
  edit->setObjectName("mnu_Edit");
  QAction* cutItem = item(edit, "mnu_cut", "Cu&t");
  QAction* copyItem = item(edit, "mnu_Copy", "&Copy");
  QAction* pasteItem = item(edit, "mnu_Paste", "&Paste");
  QAction* deleteItem = item(edit, "mnu_delete", "&Delete");
  edit->addSeparator()->setObjectName("mnu_Seperator2");
  QAction* cutAppend = item(edit, "mnu_cutappend", "Cut && append");
  QAction* copyAppend = item(edit, "mnu_CopyAppend", "Copy && append");
  QAction* help = bar->addAction("&Help");
  help->setObjectName("mnu_Help");

  auto* area = new QWidget(this);
  area->setObjectName("clientArea");
  area->setFixedSize(tw(8835), tw(4515));
  QFrame* panel = insetPanel(area, "pText", QRect(75, 75, 8700, 4380));
  text_ = new QPlainTextEdit(panel);
  text_->setObjectName("Text1");
  text_->setFrameShape(QFrame::NoFrame);
  text_->setGeometry(twRect(15, 15, 8670, 4350));
  text_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  text_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  text_->setProperty("helpContext", kTextHelp);
  // Must follow setGeometry(), since roomFor() reads the box's width.
  text_->setFont(columnFont(roomFor(text_)));

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->setMenuBar(bar);
  layout->addWidget(area);
  // The window takes its size from the menu bar and the fixed client area, so the user cannot
  // resize it.
  layout->setSizeConstraint(QLayout::SetFixedSize);

  connect(save, &QAction::triggered, this, [this] { saveAndClose(); });
  connect(exitItem, &QAction::triggered, this, [this] { reject(); });
  connect(cutItem, &QAction::triggered, this, [this] { cut(false); });
  connect(copyItem, &QAction::triggered, this, [this] { copy(false); });
  connect(pasteItem, &QAction::triggered, this, [this] { paste(); });
  connect(deleteItem, &QAction::triggered, this, [this] { erase(); });
  connect(cutAppend, &QAction::triggered, this, [this] { cut(true); });
  connect(copyAppend, &QAction::triggered, this, [this] { copy(true); });
  connect(help, &QAction::triggered, this,
          [this] { client_.help(text_, kit::helpContextOf(text_)); });
  // A key of its own, not the menu item's: the menu shows no shortcut.
  auto* saveKey = new QShortcut(QKeySequence::Save, this);
  saveKey->setObjectName("saveKey");
  connect(saveKey, &QShortcut::activated, this, [this] { saveAndClose(); });
  client_.addHelpKey(this);

  // Opening: CR line ends to CR LF, which the box shows as line breaks.
  const QString shown =
      QString::fromStdString(core::crToCrLf(client_.currentMailing.text));
  text_->setPlainText(QString(shown).replace("\r\n", "\n"));
  // Read back from the box rather than kept from the string put in, so that a character the box
  // itself converts does not count as the user's change.
  opened_ = text_->toPlainText();
  text_->setFocus();
}

// Plain Esc is used up here, because QDialog's own handling would reject at once. A declined
// question leaves the window open with the text intact.
void TextWindow::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    if (text_->toPlainText() == opened_ ||
        kit::askYesNo(this, "Throw away the changes to this text?",
                      "Message Entry"))
      reject();
    return;
  }
  PlacedDialog::keyPressEvent(event);
}

// Qt separates the lines of selected text with U+2029, which other programs may not take for a
// line end.
QString TextWindow::selection() const {
  return text_->textCursor().selectedText().replace(QChar::ParagraphSeparator,
                                                    '\n');
}

// Appending puts nothing between the parts: "ab" on the clipboard and "cd" selected give "abcd".
void TextWindow::copy(bool append) {
  QClipboard* c = QGuiApplication::clipboard();
  c->setText(append ? c->text() + selection() : selection());
}

void TextWindow::cut(bool append) {
  copy(append);
  text_->clear();
}

// textCursor() returns a copy, but its edit reaches the document: the text replaces the selection,
// or goes in at the caret when there is none.
void TextWindow::paste() {
  text_->textCursor().insertText(QGuiApplication::clipboard()->text());
}

void TextWindow::erase() { text_->clear(); }

// The record is written before accept() closes the window. opened_ is not consulted, so unchanged
// text is wrapped again too.
void TextWindow::saveAndClose() {
  const QString typed = text_->toPlainText().replace("\n", "\r\n");
  client_.currentMailing.text = core::wrapText(typed.toStdString(), kLineWidth);
  accept();
}

}  // namespace app
