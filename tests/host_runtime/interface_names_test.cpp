// The numbers behind the interface's named status events, editor and form
// codes and upload events are part of the module's binary interface: a
// module built earlier passes and compares the bare values. Changing one
// breaks this file's build.
#include <gtest/gtest.h>

#include "bbshost/editor/line_editor.h"
#include "bbshost/form/form_program.h"
#include "bbshost/runtime/foreground.h"
#include "interface/host_services.h"

namespace {

static_assert(host::kStatusStep == 240);
static_assert(host::kStatusLogonDone == 3);
static_assert(host::kEditorTopicRequired == 0x08);
static_assert(host::kEditorSaved == 0);
static_assert(host::kEditorAbandoned == 1);
static_assert(host::kFormQuit == 0);
static_assert(host::kFormSaved == 1);
static_assert(host::kFormRefused == -3);
static_assert(host::kUploadNamedFile == 5);
static_assert(host::kUploadFile == 6);
static_assert(host::kUploadFailed == 7);
static_assert(host::kUploadDone == 8);
static_assert(host::kMailAlreadyDelivered == 2);

// The host's programs report in the interface's numbers.
static_assert(bbs::kEditorSaved == host::kEditorSaved);
static_assert(bbs::kEditorAbandoned == host::kEditorAbandoned);
static_assert(bbs::kFormRefused == host::kFormRefused);
static_assert(bbs::kEditorTopicRequired == host::kEditorTopicRequired);

TEST(InterfaceNames, UploadEventsComeInTheirOrder) {
  const int16_t events[] = {host::kUploadNamedFile, host::kUploadFile,
                            host::kUploadFailed, host::kUploadDone};
  for (size_t i = 1; i < std::size(events); ++i) {
    EXPECT_EQ(events[i], events[i - 1] + 1) << i;
  }
}

}  // namespace
