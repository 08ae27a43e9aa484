/*
 * Lets the operator fill in a mailing's header and sends it to the host. The constructor lays out
 * the boxes in twips and loads them from the shared currentMailing record, or from the host's
 * defaults for a new mailing. Ok runs prepareSave(), which copies the boxes into that record, then
 * confirmWarnings(), then sendSave(); Resend runs the same checks but also deletes the old
 * mailing. A newly chosen attachment takes its own path through saveWithNewAttachment(). The
 * caller learns the result from headerOutcome in the record, and a save that does not go through
 * normally leaves the window open as typed.
 */
#include "client/app/header_window.h"

#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <cctype>

#include "client/app/client.h"
#include "client/app/look.h"
#include "client/app/text_window.h"
#include "client/core/command_set.h"
#include "client/core/reply_fields.h"
#include "client/kit/qt/kit_windows.h"
#include "wire/frame.h"

namespace app {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& q) { return q.toStdString(); }

// A text box in an inset panel of its own, 15 twips in from the panel's edge.
QLineEdit* boxIn(QWidget* parent, const char* name, QRect panel) {
  // The panel is named after its box with a "p" in front, so "Topic" sits in "pTopic". The box is
  // then sized from the panel's pixel size, which must be set by now.
  QFrame* f = insetPanel(parent, (std::string("p") + name).c_str(), panel);
  auto* e = new QLineEdit(f);
  e->setObjectName(name);
  e->setFrame(false);
  e->setGeometry(
      QRect(tw(15), tw(15), f->width() - 2 * tw(15), f->height() - 2 * tw(15)));
  return e;
}

// A label that ends just before `at` (twips), on its line.
void labelBefore(QWidget* parent, const QString& text, QRect at) {
  auto* l = new QLabel(text, parent);
  // The width is measured from the text, so a longer caption grows to the left and its right edge
  // stays 60 twips short of the box.
  const int width = l->fontMetrics().horizontalAdvance(text) + 2;
  const QRect r = twRect(at.x(), at.y(), at.width(), at.height());
  l->setGeometry(r.left() - width - tw(60), r.top(), width, r.height());
  l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
}
void labelAfter(QWidget* parent, const QString& text, QRect at) {
  auto* l = new QLabel(text, parent);
  const int width = l->fontMetrics().horizontalAdvance(text) + 2;
  const QRect r = twRect(at.x(), at.y(), at.width(), at.height());
  l->setGeometry(r.right() + tw(60), r.top(), width, r.height());
  l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
}

QGroupBox* frame3d(QWidget* parent, const char* name, const QString& title,
                   QRect twips) {
  auto* g = new QGroupBox(title, parent);
  g->setObjectName(name);
  g->setGeometry(twRect(twips.x(), twips.y(), twips.width(), twips.height()));
  return g;
}

QPushButton* column(QWidget* parent, const char* name, Glyph glyph,
                    const QString& word, int top) {
  // The column's buttons share one left edge and size; callers step the top by 435, which leaves
  // 45 twips between buttons 390 high.
  return pictureButton(parent, name, glyph, word, QRect(7440, top, 1170, 390));
}

QPushButton* hidden(QWidget* parent, const char* name, const QString& text,
                    int left) {
  // A top of 4560 lies below the window's fixed height of 4380 twips, so these buttons are never
  // seen. They exist to carry the Alt keys of the picture buttons.
  return accessButton(parent, name, text, QRect(left, 4560, 1155, 375));
}

// The progress box of an attachment's upload.
class UploadBox {
 public:
  explicit UploadBox(QWidget* parent)
      : box_("Sending the attachment...", QString(), 0, 100, parent) {
    box_.setObjectName("uploadProgress");
    box_.setWindowTitle("Message Header");
    // Milliseconds: an upload that is over sooner shows no box at all.
    box_.setMinimumDuration(300);
    box_.setCancelButton(nullptr);
    box_.setValue(0);
  }
  kit::UploadProgress callback() {
    // The callback holds a pointer to this object, so the UploadBox must outlive the upload it
    // reports on.
    return [this](std::uint64_t sent, std::uint64_t total) {
      // An empty file has a total of 0 and counts as finished, which also avoids the division.
      // Otherwise 50 of 200 bytes gives 25.
      box_.setValue(total ? static_cast<int>(sent * 100 / total) : 100);
    };
  }
  void done() { box_.setValue(100); }

 private:
  QProgressDialog box_;
};

}  // namespace

HeaderWindow::HeaderWindow(Client& client, QWidget* parent)
    : PlacedDialog(parent, "formHeader", false), client_(client) {
  setObjectName("formHeader");
  setWindowTitle("Message Header");
  paintGrey(this);
  setFixedSize(tw(8670), tw(4380));

  QGroupBox* who = frame3d(this, "Frame3D1", "Addressee Information",
                           QRect(105, 120, 7260, 1440));
  class_ = boxIn(who, "Class", QRect(1275, 375, 2415, 240));
  labelBefore(who, "User class:", QRect(1275, 375, 2415, 240));
  key_ = boxIn(who, "Key", QRect(4725, 375, 2415, 240));
  labelBefore(who, "User key:", QRect(4725, 375, 2415, 240));
  sex_ = new QComboBox(who);
  sex_->setObjectName("Sex");
  sex_->setGeometry(twRect(1260, 675, 2430, 285));
  labelBefore(who, "User sex:", QRect(1260, 675, 2430, 285));
  minAge_ = boxIn(who, "MinAge", QRect(2175, 1125, 645, 240));
  labelBefore(who, "Between the ages of:", QRect(2175, 1125, 645, 240));
  maxAge_ = boxIn(who, "MaxAge", QRect(3360, 1125, 645, 240));
  labelBefore(who, "and", QRect(3360, 1125, 645, 240));
  labelAfter(who, "(blank or 0 means all ages)", QRect(3360, 1125, 645, 240));

  QGroupBox* what = frame3d(this, "Frame3D2", "Message Information",
                            QRect(105, 1575, 7260, 2715));
  QFrame* texts = insetPanel(what, "Panel3D2", QRect(150, 300, 6960, 990));
  topic_ = boxIn(texts, "Topic", QRect(3075, 75, 3840, 240));
  labelBefore(texts, "Message topic:", QRect(3075, 75, 3840, 240));
  from_ = boxIn(texts, "MsgFrom", QRect(3075, 375, 3840, 240));
  labelBefore(texts,
              "Who should this message be from:", QRect(3075, 375, 3840, 240));
  dist_ = boxIn(texts, "MsgDist", QRect(3075, 675, 3840, 240));
  labelBefore(texts, "Distribution message:", QRect(3075, 675, 3840, 240));

  QFrame* options = insetPanel(what, "Panel3D3", QRect(150, 1350, 6960, 765));
  QFrame* receipt = insetPanel(options, "Panel3D4", QRect(3000, 75, 1620, 315));
  labelBefore(options,
              "Would you like a return receipt:", QRect(3000, 75, 1620, 315));
  yes_ = new QRadioButton("Yes", receipt);
  yes_->setObjectName("bYes");
  yes_->setGeometry(twRect(120, 30, 700, 255));
  no_ = new QRadioButton("No", receipt);
  no_->setObjectName("bNo");
  no_->setGeometry(twRect(870, 30, 700, 255));
  days_ = boxIn(options, "DaysActive", QRect(3015, 450, 885, 240));
  labelBefore(options,
              "Days message should be active:", QRect(3015, 450, 885, 240));
  labelAfter(options, "(blank or 0 means never remove)",
             QRect(3015, 450, 885, 240));

  QFrame* file = insetPanel(what, "Panel3D5", QRect(150, 2175, 6960, 420));
  attachment_ = boxIn(file, "FileAttachment", QRect(2175, 75, 3795, 240));
  labelBefore(file, "File attachment (if any):", QRect(2175, 75, 3795, 240));
  auto* select = new QPushButton("&Select...", file);
  select->setObjectName("Command1");
  select->setAutoDefault(false);
  select->setGeometry(twRect(6030, 30, 915, 315));

  auto* cOk = column(this, "Command3D1", Glyph::check, "Ok", 225);
  auto* cEdit = column(this, "Command3D2", Glyph::pencil, "Edit", 660);
  auto* cResend = column(this, "bResend2", Glyph::envelope, "Resend", 1095);
  auto* cCancel = column(this, "bCancel2", Glyph::cross, "Cancel", 1530);
  auto* cHelp = column(this, "bHelp2", Glyph::help, "Help", 1965);
  auto* bOk = hidden(this, "bOk", "&Ok", 0);
  auto* bEdit = hidden(this, "bEdit", "&Edit", 1140);
  auto* bCancel = hidden(this, "bCancel", "&Cancel", 2280);
  auto* bHelp = hidden(this, "bHelp", "&Help", 3420);
  auto* bResend = hidden(this, "bResend", "&Resend", 4560);
  bHelp->setProperty("helpContext", kHeaderHelp);

  // Each picture button and its hidden twin run the same action, so a click and the Alt key cannot
  // drift apart.
  for (QPushButton* b : {cOk, bOk})
    connect(b, &QPushButton::clicked, this, [this] { save(); });
  for (QPushButton* b : {cEdit, bEdit})
    connect(b, &QPushButton::clicked, this, [this] { editText(); });
  for (QPushButton* b : {cResend, bResend})
    connect(b, &QPushButton::clicked, this, [this] { resend(); });
  for (QPushButton* b : {cCancel, bCancel})
    connect(b, &QPushButton::clicked, this, [this] { cancel(); });
  for (QPushButton* b : {cHelp, bHelp})
    connect(b, &QPushButton::clicked, this,
            [this, bHelp] { client_.help(bHelp, kit::helpContextOf(bHelp)); });
  connect(select, &QPushButton::clicked, this, [this] { chooseAttachment(); });

  QWidget* order[] = {class_, key_, sex_, minAge_, maxAge_,     topic_, from_,
                      dist_,  yes_, no_,  days_,   attachment_, select};
  // setTabOrder() links one pair at a time, so the chain has to be built from front to back.
  for (std::size_t i = 0; i + 1 < std::size(order); ++i)
    setTabOrder(order[i], order[i + 1]);
  client_.addHelpKey(this);

  // Opening.
  kit::restorePlacement(this, "formHeader");
  sex_->addItems({"MALE", "FEMALE", "MALE & FEMALE"});
  core::CurrentMailing& m = client_.currentMailing;
  if (m.isExisting) {
    class_->setText(q(core::trimBlanks(m.userClass)));
    key_->setText(q(core::trimBlanks(m.userKey)));
    // A stored value outside 0 to 2 has no entry in the list and leaves it without a selection.
    // openedSex_ keeps the value so that prepareSave() can write it back unchanged unless the
    // operator picks an entry.
    sex_->setCurrentIndex(m.sex >= 0 && m.sex <= 2 ? m.sex : -1);
    openedSex_ = m.sex;
    minAge_->setText(QString::number(m.minAge));
    maxAge_->setText(QString::number(m.maxAge));
    topic_->setText(q(core::trimBlanks(m.topic)));
    from_->setText(q(core::trimBlanks(m.fromUser)));
    dist_->setText(q(core::trimBlanks(m.distribution)));
    (m.returnReceipt ? yes_ : no_)->setChecked(true);
    days_->setText(QString::number(m.daysActive));
    attachment_->setText(q(core::trimBlanks(m.attachmentName)));
    // Remembers the name the mailing came with, trimmed like the box, as the reference for telling
    // a newly chosen file from the old one.
    m.loadedAttachment = core::trimBlanks(m.attachmentName);
    cResend->show();
  } else {
    const Answer a = client_.request(core::kDefaultsCommand);
    if (a.failed()) {
      client_.showFailure(parent,
                          "The host's defaults for a new mailing could not be "
                          "read",
                          a, "Try New again once the host is back.");
      // The constructor cannot return a failure, so loaded_ carries it. The boxes stay unfilled
      // and opened_ is not taken.
      loaded_ = false;
      return;
    }
    const core::HeaderDefaults d = core::defaultsOf(a.text());
    from_->setText(q(d.fromUser));
    class_->setText(q(d.userClass));
    key_->setText(q(d.userKey));
    sex_->setCurrentIndex(d.sex >= 0 && d.sex <= 2 ? d.sex : -1);
    openedSex_ = static_cast<std::int16_t>(d.sex);
    minAge_->setText(q(d.minAge));
    maxAge_->setText(q(d.maxAge));
    days_->setText(q(d.daysActive));
    dist_->setText(q(d.distribution));
    (d.receipt ? yes_ : no_)->setChecked(true);
    // The record is shared between windows, so the text of the mailing opened before would
    // otherwise turn up in the new one.
    m.text.clear();
    cResend->hide();
    // With Resend hidden, the two buttons below it move up one place. Help has to move first: it
    // takes Cancel's position, which the next line changes.
    cHelp->move(cCancel->pos());
    cCancel->move(cResend->pos());
  }
  // Taken after all boxes are filled, so that loading does not count as a change.
  opened_ = state();
}

QStringList HeaderWindow::state() const {
  // Two snapshots are compared entry by entry in keyPressEvent(), so a new box must be added here
  // or Escape would drop its changes without asking. The message text is included because it is
  // edited in another window and has no box here.
  QStringList out;
  for (const QLineEdit* e : {class_, key_, minAge_, maxAge_, topic_, from_,
                             dist_, days_, attachment_})
    out << e->text();
  out << QString::number(sex_->currentIndex()) << (yes_->isChecked() ? "Y" : "")
      << (no_->isChecked() ? "N" : "") << q(client_.currentMailing.text);
  return out;
}

void HeaderWindow::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    // An untouched window closes without a question, as the comparison comes first. The return
    // below also covers a No, which keeps the base class from handling Escape and closing the
    // window anyway.
    if (state() == opened_ ||
        kit::askYesNo(this, "Throw away the changes to this mailing?",
                      "Message Header"))
      cancel();
    return;
  }
  PlacedDialog::keyPressEvent(event);
}

bool HeaderWindow::prepareSave(std::string* fields) {
  core::CurrentMailing& m = client_.currentMailing;
  // Checked before any box is copied, so a blank message leaves the record as it was. The later
  // checks fail with the record already overwritten by the boxes.
  if (core::trimBlanks(m.text).empty()) {
    kit::showError(this, "You cannot save a blank message!");
    return false;
  }
  m.userClass = s(class_->text());
  m.userKey = s(key_->text());
  // No selection means the value loaded was outside the list and still stands.
  m.sex = sex_->currentIndex() >= 0
              ? static_cast<std::int16_t>(sex_->currentIndex())
              : openedSex_;
  // Text that is no number still yields some value here; confirmWarnings() reads the boxes again
  // to tell the operator about it.
  m.minAge = core::numberOf(s(minAge_->text()));
  m.maxAge = core::numberOf(s(maxAge_->text()));
  m.topic = s(topic_->text());
  m.fromUser = s(from_->text());
  m.distribution = s(dist_->text());
  m.returnReceipt = yes_->isChecked();
  m.daysActive = core::numberOf(s(days_->text()));
  m.attachmentName = core::trimBlanks(s(attachment_->text()));
  // Only a newly chosen file has to be readable on this machine. A mailing whose old attachment is
  // gone from here can still be edited and saved.
  if (!m.attachmentName.empty() && core::attachmentChanged(m)) {
    QFile f(client_.localPath(q(m.attachmentName)));
    if (!f.open(QIODevice::ReadOnly)) {
      kit::showError(this, "The specified file attachment does not exist!");
      return false;
    }
  }
  auto list = core::saveFields(m);
  if (!list) {
    // A TAB inside a field would shift every later one on the host.
    std::string why = list.error().text;
    // Brings the message into sentence form: "topic ..." and "the topic ..." both end up as "The
    // topic ...!". The first step makes sure that the letter replaced next is the "t" of "the".
    if (why.rfind("the ", 0) != 0) why = "the " + why;
    why[0] = 'T';
    kit::showError(this, q(why + "!"));
    if (core::trimBlanks(m.attachmentName).empty()) m.attachmentName.clear();
    return false;
  }
  *fields = std::move(*list);
  return true;
}

bool HeaderWindow::newAttachment() const {
  const core::CurrentMailing& m = client_.currentMailing;
  return core::trimBlanks(m.attachmentName) != "" && core::attachmentChanged(m);
}

// A newly chosen file: the host's limit is checked before anything is
// stored, and a failed upload leaves the stored mailing as it was (a new
// one held, without an attachment); the operator is told what holds.
kit::AttachOutcome HeaderWindow::saveWithNewAttachment() {
  core::CurrentMailing& m = client_.currentMailing;
  kit::AttachOutcome o;
  QString cause;
  // storeWithAttachment() is called on the kit directly, without the reconnect that
  // Client::request() does, so a lost session has to be renewed here.
  if (!client_.kit.connected() && !client_.connect(&cause)) {
    // Nothing went out: the window keeps what was typed.
    o.unchanged = true;
    o.message = s(cause);
    kit::showError(this, "The mailing was not saved: " + cause +
                             ". Everything you typed is still here.");
    return o;
  }
  const std::string path = s(client_.localPath(q(m.attachmentName)));
  const std::string id = core::trimBlanks(m.idText);
  std::optional<std::int32_t> update;
  // An idText of "-1" marks a new mailing and leaves update empty; a stored mailing passes its own
  // number, as "42" gives 42.
  if (id != "-1") update = static_cast<std::int32_t>(core::leadingNumber(id));
  UploadBox progress(this);
  o = client_.kit.storeWithAttachment(core::addFieldsOf(m), update, path,
                                      progress.callback());
  progress.done();
  if (o.cause != kit::AttachOutcome::Cause::kAttached)
    kit::showError(this, q(o.message));
  return o;
}

bool HeaderWindow::confirmWarnings(const QString& notDone) {
  // Asks about each doubtful point in turn, and the first No stops the save. It expects
  // prepareSave() to have filled the record, since all but the number checks read from there.
  core::CurrentMailing& m = client_.currentMailing;
  std::vector<std::string> warnings;
  for (auto [what, box] :
       {std::pair{"minimum age", minAge_}, std::pair{"maximum age", maxAge_},
        std::pair{"number of days active", days_}})
    if (auto w = core::numberWarning(what, s(box->text())))
      warnings.push_back(*w);
  // A working copy: clearing the attachment and the hold below does not touch the record that is
  // saved.
  core::AddFields a = core::addFieldsOf(m);
  if (core::trimBlanks(a.attachment).empty()) {
    a.attachment.clear();
    a.hold = false;
  }
  for (std::string& w : core::mailingWarnings(a))
    warnings.push_back(std::move(w));
  if (core::trimBlanks(m.topic).empty())
    warnings.push_back("the topic is empty");
  auto ask = [this](std::string w) {
    // The warnings come as phrases, "the topic is empty", and are shown as sentences, "The topic
    // is empty."
    if (!w.empty()) w[0] = static_cast<char>(std::toupper(w[0]));
    return kit::askYesNo(this, q(w + ".\n\nSave it anyway?"), "Message Header");
  };
  for (std::string& w : warnings)
    if (!ask(std::move(w))) return false;

  // Who the draft would reach once stored (and its file in).
  a.hold = false;
  auto draft = core::addFieldList(a);
  if (!draft) return true;  // the save reports it
  Answer failure;
  // The id -1 goes with the draft, as nothing is stored under a number yet for these fields.
  const auto total = audienceOf(client_, -1, *draft, &failure);
  // A lost host stops the save, since sending would fail as well. A refusal or an unreadable reply
  // only means that the preview is missing, so the operator decides.
  if (!total && failure.failed()) {
    client_.showFailure(this, notDone, failure,
                        "Everything you typed is still here.");
    return false;
  }
  if (!total)
    return ask("who this mailing reaches could not be previewed: " +
               s(failure.cause));
  // Zero is the one total worth a question; any other goes through silently.
  if (total->fitting == 0) return ask("nobody fits this mailing");
  return true;
}

void HeaderWindow::sendSave(const std::string& fields, const QString& after) {
  core::CurrentMailing& m = client_.currentMailing;
  // Decided from the record as prepareSave() left it, so that must have succeeded first. This
  // branch leaves fields unused and builds its own from the record.
  if (newAttachment()) {
    const kit::AttachOutcome o = saveWithNewAttachment();
    // A new mailing stored now belongs in the list; anything else leaves
    // the window as the operator typed it.
    const bool stored = o.cause == kit::AttachOutcome::Cause::kAttached ||
                        (m.idText == "-1" && o.id && !o.unchanged);
    // A stored mailing whose new file failed to go up stays open here, so the operator can try
    // again or choose another file.
    if (!stored) return;
    if (o.id) savedId_ = *o.id;
    m.headerOutcome = core::HeaderOutcome::saved;
    accept();
    return;
  }
  const Answer a = client_.request(core::kAddCommand + m.idText, fields);
  // Only a status reply of 1 that carries a readable number counts as stored. Anything else leaves
  // id empty and ends in one of the messages below.
  std::optional<std::int32_t> id;
  if (a.reply.kind == kit::Reply::Kind::kStatus && a.reply.status == 1)
    id = wire::int32FromData(a.reply.data);
  if (!id) {
    const QString keep =
        (after.isEmpty() ? QString() : after + " ") +
        "Everything you typed is still here: save again once the host is "
        "back, or copy the text out in the text window.";
    // No answer at all goes through showFailure(), which can add that the host may have acted. An
    // answer without an id is a plain refusal, with the host's reason if it gave one.
    if (a.failed()) {
      client_.showFailure(this, "The mailing was not saved", a, keep);
    } else {
      const QString why = a.reply.reason.empty()
                              ? QString("it did not store it")
                              : q(a.reply.reason);
      kit::showError(this,
                     "The host did not save the mailing: " + why + ". " + keep);
    }
    return;
  }
  const bool attached = core::trimBlanks(m.attachmentName) != "";
  if (attached) {
    UploadBox progress(this);
    client_.kit.upload(core::kAddFileCommand + std::to_string(*id),
                       s(client_.localPath(q(m.attachmentName))),
                       progress.callback());
    progress.done();
  }
  // The number comes from the host's reply, so it is also right for a new mailing, where idText is
  // still "-1".
  savedId_ = *id;
  m.headerOutcome = core::HeaderOutcome::saved;
  accept();
}

void HeaderWindow::save() {
  std::string fields;
  if (!prepareSave(&fields) || !confirmWarnings("The mailing was not saved"))
    return;
  sendSave(fields);
}

void HeaderWindow::resend() {
  // The save's checks run before the deletion, so a save that would stop
  // leaves the stored mailing in place.
  core::CurrentMailing& m = client_.currentMailing;
  // Kept aside because idText is set to "-1" below, while the deletion and the messages still need
  // the old number.
  const std::string oldId = core::trimBlanks(m.idText);
  const QString notDone = q("Mailing " + oldId + " was not sent again");
  std::string fields;
  if (!prepareSave(&fields) || !confirmWarnings(notDone)) return;
  if (newAttachment()) {
    // The old mailing goes only once the new one holds its file.
    m.idText = "-1";
    const kit::AttachOutcome o = saveWithNewAttachment();
    if (o.cause != kit::AttachOutcome::Cause::kAttached) {
      // Nothing new was stored, so the window goes back to standing for the old mailing; left at
      // "-1", a later Ok would store a second one. When a new mailing was stored without its file,
      // both are kept and the window closes.
      if (!o.id || o.unchanged) {
        m.idText = oldId;
        return;
      }
    } else {
      const Answer deleted = client_.request(core::kTrueDelCommand + oldId);
      if (deleted.failed())
        client_.showFailure(this, q("Mailing " + oldId + " was not deleted"),
                            deleted,
                            q("The new mailing " + std::to_string(*o.id) +
                              " is stored with its file."));
    }
    if (o.id) savedId_ = *o.id;
    m.headerOutcome = core::HeaderOutcome::saved;
    accept();
    return;
  }
  // Without a new file the old mailing goes first. If no answer comes, nothing new is sent and
  // idText still names the old one.
  const Answer deleted = client_.request(core::kTrueDelCommand + oldId);
  if (deleted.failed()) {
    client_.showFailure(this, notDone, deleted,
                        "Everything you typed is still here.");
    return;
  }
  // From here on the record stands for a new mailing. If sendSave() then fails, idText stays "-1",
  // so pressing Ok stores it under a fresh number, as the message says.
  m.idText = "-1";
  sendSave(fields, q("Mailing " + oldId +
                     " is deleted already; Ok stores this one as new."));
}

void HeaderWindow::chooseAttachment() {
  kit::FileOpenRequest r;
  r.filter = "All files (*)|*|Rich Text Format (*.txt)|*.txt";
  r.title = "Open";
  r.flags = kit::kFileMustExist;
  r.reportCancel = true;
  kit::fileOpen(r, this, "dlgif");
  // The box keeps the name it had.
  if (r.failed) return;
  // Only the box changes; the name reaches the record, and the file is opened, when prepareSave()
  // runs.
  attachment_->setText(r.fileName);
}

void HeaderWindow::editText() {
  // Runs modally on the same Client. A changed text needs no copying back, because state() and
  // prepareSave() read it from the shared record.
  TextWindow text(client_, this);
  text.exec();
}

void HeaderWindow::cancel() {
  // Set before the window closes, so the caller finds it in the record. The other fields are not
  // rolled back: they keep what an earlier prepareSave() copied in.
  client_.currentMailing.headerOutcome = core::HeaderOutcome::notSaved;
  reject();
}

}  // namespace app
