/*
 * Lists the host's mailings in a fixed-size window and turns its buttons, keys and double clicks
 * into host requests. startUp() must succeed before the window is used: it registers, connects,
 * fills the rows and only then starts the notice timer. Edit and New hand the mailing to the
 * header window through client_.currentMailing and read the outcome back from it, after which the
 * rows are fetched again and the audience is told. Modal windows run their own event loops, so a
 * notice or a close can come in the middle of an action; ended_ and shutDown_ keep the end from
 * running twice.
 */
#include "client/app/list_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTimer>
#include <iostream>

#include "client/app/client.h"
#include "client/app/header_window.h"
#include "client/app/look.h"
#include "client/core/command_set.h"
#include "client/core/reply_fields.h"
#include "client/kit/client_kit.h"
#include "client/kit/profiles.h"
#include "client/kit/qt/kit_windows.h"
#include "wire/frame.h"

namespace app {
namespace {

// The constructor measures the text before each heading word to place the columns, so the runs of
// spaces here set the column widths. A word missing from this string would give a search result of
// -1 and a stop as wide as the whole header.
constexpr const char* kHeader =
    "     Date        Expires     Class               Key                 "
    "Topic";
constexpr int kNoticePollMs = 250;
constexpr int kLiveRole = Qt::UserRole + 1;

constexpr int kColumnGap = 4;
constexpr int kIdGap = 8;

// Draws a row's picture and its TAB-separated fields at the tab stops, each
// clipped a gap before the next column; the topic, before the identifier,
// is shortened with an ellipsis and ends a wider gap before it.
class RowDelegate : public QStyledItemDelegate {
 public:
  // The last stop belongs to the identifier and the one before it to the topic, so the order and
  // number of stops must match the fields of a row.
  RowDelegate(QObject* parent, QVector<int> stops)
      : QStyledItemDelegate(parent), stops_(std::move(stops)) {}

  void paint(QPainter* p, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    // The base class is asked only for the style data, not to draw, since it would put the whole
    // text, tabs included, in one piece.
    QStyleOptionViewItem o = option;
    initStyleOption(&o, index);
    const bool selected = o.state & QStyle::State_Selected;
    p->save();
    p->fillRect(o.rect, selected ? o.palette.highlight() : o.palette.base());
    const QPixmap pic = index.data(Qt::DecorationRole).value<QPixmap>();
    // Centred in the row's height, two pixels from the left edge; a null picture is skipped and
    // the fields keep their places.
    if (!pic.isNull())
      p->drawPixmap(o.rect.left() + 2,
                    o.rect.top() + (o.rect.height() - pic.height()) / 2, pic);
    p->setPen(selected ? o.palette.highlightedText().color()
                       : o.palette.text().color());
    const QFontMetrics fm(o.font);
    const QStringList fields =
        index.data(Qt::DisplayRole).toString().split('\t');
    // Stops at the shorter of the two lists, so a row with missing fields is drawn as far as it
    // goes and surplus fields are left out.
    for (int i = 0; i < fields.size() && i < stops_.size(); ++i) {
      // With the six stops the list window passes, this is true for i = 4, the fifth field, since
      // 4 + 2 = 6. Its right edge is then stops_[5] - 8, and the identifier at i = 5 runs to the
      // row's own right edge.
      const bool topic = i + 2 == stops_.size();
      const int gap = topic ? kIdGap : kColumnGap;
      const int right = i + 1 < stops_.size()
                            ? o.rect.left() + stops_[i + 1] - gap
                            : o.rect.right();
      const int left = o.rect.left() + stops_[i];
      // A column without room is passed over, not the end of the row: later columns are placed by
      // their own stops.
      if (right <= left) continue;
      // Only the topic is long enough to need its ellipsis; the short
      // columns before it are drawn as they fit.
      p->drawText(QRect(left, o.rect.top(), right - left, o.rect.height()),
                  Qt::AlignVCenter | Qt::AlignLeft,
                  topic ? fm.elidedText(fields[i], Qt::ElideRight, right - left)
                        : fields[i]);
    }
    p->restore();
  }

  // The row picture is 12 pixels high, so a minimum of 14 leaves it a pixel above and below even
  // when the font is smaller.
  QSize sizeHint(const QStyleOptionViewItem& option,
                 const QModelIndex& index) const override {
    QSize s = QStyledItemDelegate::sizeHint(option, index);
    s.setHeight(std::max(s.height(), 14));
    return s;
  }

 private:
  QVector<int> stops_;
};

// Delete and Enter on the list do what the Delete and Edit buttons do.
class ListKeys : public QObject {
 public:
  ListKeys(QObject* parent, std::function<void()> erase,
           std::function<void()> edit)
      : QObject(parent), erase_(std::move(erase)), edit_(std::move(edit)) {}

 protected:
  // Returning true keeps the key from the list's own handling; anything else goes on to the base
  // filter.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress)
      return QObject::eventFilter(watched, event);
    const auto* key = static_cast<QKeyEvent*>(event);
    // Enter on the number pad carries KeypadModifier and must still count as plain, so that bit is
    // masked out. Shift+Delete or Ctrl+Enter keeps another bit and is left to the list.
    if (key->modifiers() & ~Qt::KeypadModifier)
      return QObject::eventFilter(watched, event);
    switch (key->key()) {
      case Qt::Key_Delete:
        erase_();
        return true;
      case Qt::Key_Return:
      case Qt::Key_Enter:
        edit_();
        return true;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> erase_, edit_;
};

}  // namespace

ListWindow::ListWindow(Client& client) : client_(client) {
  setObjectName("formListMsgs");
  setWindowTitle("Pelmora");
  // Comes before the child widgets are measured, because they take over the font set here and the
  // column stops are computed from the label's font.
  paintGrey(this);
  setFixedSize(tw(9405), tw(3450));

  auto* label = new QLabel(kHeader, this);
  label->setObjectName("Label1");
  label->setGeometry(twRect(75, 75, 7215, 240));

  QFrame* panel = insetPanel(this, "Panel3D1", QRect(75, 300, 9240, 2640));
  list_ = new QListWidget(panel);
  list_->setObjectName("List");
  list_->setGeometry(twRect(15, 15, 9210, 2610));
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setFont(label->font());

  // Column stops under the header's words, relative to the list.
  const QFontMetrics fm(label->font());
  const QString header = kHeader;
  // The label lies in the window but the list lies in the panel, so label positions are moved into
  // list coordinates. At 96 dpi the label is at x = 5 and the list at 5 + 1 = 6, which makes the
  // shift -1.
  const int shift = label->x() - (panel->x() + list_->x());
  QVector<int> stops;
  for (const char* word : {"Date", "Expires", "Class", "Key", "Topic"})
    stops << shift + fm.horizontalAdvance(header.left(header.indexOf(word)));
  // The picture starts at 2 and is 14 wide, so it ends at 16; a stop of at least 18 keeps the date
  // clear of it.
  stops[0] = std::max(stops[0], 18);  // room for the picture
  // The identifier, last, at the right end so that the topic has the room
  // between; it has a heading of its own over it.
  const int idWidth = fm.horizontalAdvance("99999999999") + kIdGap;
  // The scroll bar's width is set aside whether or not the bar is showing, so identifiers stay
  // visible when the list grows long enough to scroll.
  stops << list_->width() - list_->verticalScrollBar()->sizeHint().width() -
               idWidth;
  list_->setItemDelegate(new RowDelegate(list_, stops));
  auto* idLabel = new QLabel("ID", this);
  idLabel->setObjectName("LabelId");
  idLabel->setGeometry(panel->x() + list_->x() + stops.back(), label->y(),
                       idWidth, label->height());

  auto* cNew = pictureButton(this, "Command3D1", Glyph::newPage, "New",
                             QRect(2250, 3000, 1170, 390));
  auto* cEdit = pictureButton(this, "Command3D2", Glyph::pencil, "Edit",
                              QRect(3495, 3000, 1170, 390));
  auto* cDelete = pictureButton(this, "Command3D3", Glyph::cross, "Delete",
                                QRect(4740, 3000, 1170, 390));
  auto* cClose = pictureButton(this, "Command3D4", Glyph::door, "Close",
                               QRect(5985, 3000, 1170, 390));
  // These four lie at 3780 twips and lower while the window is only 3450 high, so they are never
  // seen. They carry the Alt mnemonics that the picture buttons, having no text, cannot, and are
  // connected to the same actions below.
  auto* bNew = accessButton(this, "bNew", "&New", QRect(1680, 3780, 1155, 375));
  auto* bEdit =
      accessButton(this, "bEdit", "&Edit", QRect(1680, 4260, 1155, 375));
  auto* bDelete =
      accessButton(this, "bDelete", "&Delete", QRect(1680, 4740, 1155, 375));
  auto* bClose =
      accessButton(this, "bClose", "&Close", QRect(1680, 5220, 1155, 375));

  for (auto [name, crossed, x] : {std::tuple{"bmpActive", false, 225},
                                  std::tuple{"bmpDeleted", true, 0}}) {
    auto* bmp = new QLabel(this);
    bmp->setObjectName(name);
    bmp->setPixmap(pagePicture(crossed));
    bmp->setGeometry(tw(x), tw(3000), 14, 12);
    bmp->hide();
  }
  auto* callback = new QWidget(this);
  callback->setObjectName("CallBack1");
  callback->hide();
  // Created stopped; startUp() starts it once there is a registration and a connection to poll
  // for.
  notices_ = new QTimer(callback);
  notices_->setObjectName("noticeTimer");
  notices_->setInterval(kNoticePollMs);
  connect(notices_, &QTimer::timeout, this,
          [this] { client_.kit.pollNotices(); });

  for (QPushButton* b : {cNew, bNew})
    connect(b, &QPushButton::clicked, this, [this] { newMailing(); });
  for (QPushButton* b : {cEdit, bEdit})
    connect(b, &QPushButton::clicked, this, [this] { editSelected(); });
  for (QPushButton* b : {cDelete, bDelete})
    connect(b, &QPushButton::clicked, this, [this] { deleteSelected(); });
  for (QPushButton* b : {cClose, bClose})
    connect(b, &QPushButton::clicked, this, [this] { close(); });
  connect(list_, &QListWidget::itemDoubleClicked, this,
          [this] { editSelected(); });
  // The filter is a child of the list and is destroyed with it, so its callbacks do not outlive
  // the list.
  list_->installEventFilter(new ListKeys(
      list_, [this] { deleteSelected(); }, [this] { editSelected(); }));
  setTabOrder(list_, cNew);
  setTabOrder(cNew, cEdit);
  setTabOrder(cEdit, cDelete);
  setTabOrder(cDelete, cClose);
  client_.addHelpKey(this);
}

// Each step relies on the one before it, and a failure after registering must undo the
// registration. A listing that fails does not fail the start: refreshList() tells the operator
// itself and the window opens with no rows.
bool ListWindow::startUp() {
  startFailure_.clear();
  if (!client_.kit.registerApp(
          kAppName, [this](const std::string& text) { notice(text); })) {
    startFailure_ = QString::fromStdString(client_.kit.lastError());
    reportStartFailure(startFailure_);
    return false;
  }
  // From here on relative paths are resolved against the kit's application directory, not the
  // directory the program was started from.
  QDir::setCurrent(QString::fromStdString(client_.kit.appDirectory()));
  client_.kit.startup();
  QString cause;
  bool cancelled = false;
  if (!client_.connect(&cause, &cancelled)) {
    // The caller ends the program without a closeEvent(), which is where a started window
    // unregisters, so it is done here.
    client_.kit.unregisterApp();
    // The operator's own Cancel needs no box; the line says why it ended.
    if (cancelled) {
      std::cerr << kProgramName << ": " << cause.toStdString() << std::endl;
    } else {
      startFailure_ = cause;
      reportStartFailure(cause);
    }
    return false;
  }
  kit::restorePlacement(this, "formListMsgs");
  refreshList();
  notices_->start();
  return true;
}

// Acts on the shutdown text alone and only once; other notices, and those that come during or
// after closing, are dropped.
void ListWindow::notice(const std::string& text) {
  if (text != wire::kSessionShutdown || ended_ || shutDown_) return;
  // Both the flag and the stopped timer must precede the message box, whose event loop would
  // otherwise go on polling and could bring the same notice in again.
  shutDown_ = true;
  notices_->stop();
  // The box is parented to the modal window in front, if there is one, so that it does not open
  // behind a window that blocks input to its parent.
  QWidget* over = QApplication::activeModalWidget();
  kit::messageBox(over ? over : this,
                  "The host ended the session (\"Session shutdown\"): it is "
                  "shutting down. TORVS101 closes now.",
                  kit::kStyleStop, "Pelmora");
  client_.kit.release();
  close();
}

void ListWindow::setPicture(QListWidgetItem* item, bool live) {
  item->setData(Qt::DecorationRole, pagePicture(!live));
  item->setData(kLiveRole, live);
}

void ListWindow::refreshList() {
  // The rows are replaced only once the whole listing came: a failed
  // request leaves the list as it was.
  core::ListPaging paging;
  // The paging object supplies each next command and take() says whether another page is needed,
  // so the loop asks at least once, even for an empty list.
  bool more = true;
  while (more) {
    const Answer a = client_.request(paging.command());
    if (a.failed()) {
      client_.showFailure(this, "The list of mailings could not be read", a,
                          "The list shows what it showed before.");
      return;
    }
    more = paging.take(a.text());
  }
  // This deletes the row items, so an item pointer taken before a refresh must not be used after
  // it.
  list_->clear();
  for (const core::ListEntry& e : paging.entries()) {
    auto* item = new QListWidgetItem(QString::fromStdString(e.row));
    // Inserting at the top reverses the host's order: entries 1, 2, 3 are shown as 3, 2, 1, and
    // the row selected afterwards is the last entry received.
    list_->insertItem(0, item);
    setPicture(item, e.live);
  }
  if (list_->count() > 0) list_->setCurrentRow(0);
}

QListWidgetItem* ListWindow::selectedRow(const char* error) {
  QListWidgetItem* item = list_->currentItem();
  // The current row can be unselected, for example after Ctrl+click on it, so being current is not
  // enough to act on it.
  if (item && item->isSelected()) return item;
  kit::showError(this, error);
  return nullptr;
}

void ListWindow::deleteSelected() {
  QListWidgetItem* item = selectedRow("You must select an item to delete!");
  if (!item) return;
  const std::string id = core::rowId(item->text().toStdString());
  const Answer a = client_.request(core::kDelCommand + id);
  if (a.failed()) {
    client_.showFailure(
        this, QString::fromStdString("Mailing " + id + " was not changed"), a,
        "Its picture shows the state the list last read.");
    return;
  }
  // The row stays in the list and only its picture changes, following the host's answer: "NO"
  // gives the crossed page, any other answer the live one.
  setPicture(item, core::trimBlanks(a.text()) != "NO");
}

void ListWindow::editSelected() {
  QListWidgetItem* item = selectedRow("You must select an item to edit!");
  if (!item) return;
  const std::string id = core::rowId(item->text().toStdString());
  const Answer a = client_.request(core::kGetCommand + id);
  if (a.failed()) {
    client_.showFailure(
        this, QString::fromStdString("Mailing " + id + " could not be read"),
        a);
    return;
  }
  core::CurrentMailing& m = client_.currentMailing;
  core::fillFromDetail(m, a.text());
  // Reset before the window opens, so that an outcome left by an earlier mailing cannot be taken
  // for a save of this one.
  m.headerOutcome = core::HeaderOutcome::notSaved;
  m.isExisting = true;
  const std::optional<long> saved = openHeader();
  if (m.headerOutcome == core::HeaderOutcome::saved) refreshList();
  if (saved) reportAudience(*saved);
}

// Marks currentMailing as not existing, with -1 in place of an identifier, and leaves the defaults
// to the header window.
void ListWindow::newMailing() {
  core::CurrentMailing& m = client_.currentMailing;
  m.idText = "-1";
  m.headerOutcome = core::HeaderOutcome::notSaved;
  m.isExisting = false;
  const std::optional<long> saved = openHeader();
  // Cleared on every way out, saved or not, so that the text typed here does not turn up in a
  // later new mailing.
  m.text.clear();
  if (m.headerOutcome == core::HeaderOutcome::saved) {
    m.headerOutcome = core::HeaderOutcome::notSaved;
    refreshList();
  }
  if (saved) reportAudience(*saved);
}

// Returns nothing when the program is ending, the window could not load or no save was made;
// callers need not tell these apart.
std::optional<long> ListWindow::openHeader() {
  if (ended_) return std::nullopt;
  HeaderWindow header(client_, this);
  if (!header.loaded()) return std::nullopt;
  header.exec();
  return header.savedId();
}

// The order of the cases matters: a missing total must be caught before it is read, and a held
// mailing is told as held before its count of receivers is looked at. One live receiver gives "1
// user will get it", none gives the numbers that fit and are past it.
void ListWindow::reportAudience(long id) {
  if (ended_) return;
  const std::string mailing = "mailing " + std::to_string(id);
  Answer failure;
  const auto total = audienceOf(client_, id, std::nullopt, &failure);
  auto users = [](long n) {
    return std::to_string(n) + (n == 1 ? " user" : " users");
  };
  std::string text;
  if (!total)
    text = mailing + " is stored; who will get it is not known: " +
           failure.cause.toStdString();
  else if (!total->live)
    text = mailing + " is stored held: " + users(total->fitting) +
           " fit it, and nobody gets it until it is live";
  else if (total->willGet == 0)
    text = mailing + ": nobody will get it (" + users(total->fitting) +
           " fit it, " + std::to_string(total->past) + " already past it)";
  else
    text = mailing + ": " + users(total->willGet) +
           " will get it at their next logon";
  kit::messageBox(this, QString::fromStdString(text), kit::kStyleOk, "Pelmora");
}

void ListWindow::closeEvent(QCloseEvent* event) {
  if (ended_) {
    event->accept();
    return;
  }
  // Set first, because rejecting the dialogs below makes their exec() calls return into code here
  // that tests it, and a second close event must only be accepted.
  ended_ = true;
  notices_->stop();
  kit::rememberPlacement(this, "formListMsgs", false);
  client_.kit.unregisterApp();
  // Any other open window closes with the program.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) d->reject();
  event->accept();
  // Last, since the owner may end the program from it; it may also be left unset.
  if (onEnded) onEnded();
}

}  // namespace app
