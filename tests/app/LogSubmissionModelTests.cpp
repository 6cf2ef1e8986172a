/*
 * Drives the log submission model from gathering to alert, with a real gatherer on a temporary
 * home and a fake HTTP server as the receiver. Gathering opens the context sheet with a report
 * file; submitting or cancelling closes it, and a submission's result waits until it is presented.
 * Gathering and submitting finish later, so the tests wait on the model's state before checking
 * it. Contact details and the logging flag live in the home's defaults, which outlast a single
 * model.
 */
#include <fstream>

#include <QClipboard>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include "QtTestSupport.h"
#include "logging/FileLogWriter.h"
#include "logging/LogFormat.h"
#include "logging/LogGatherer.h"
#include "logging/LogSubmissionAPIClient.h"
#include "platform/UserDefaults.h"
#include "support/FakeHttpServer.h"
#include "support/TempHome.h"
#include "ui/LogSubmissionModel.h"

namespace marquelle::ui {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using testing::ScriptedResponse;
using testing::waitUntil;

class LogSubmissionModelTest : public ::testing::Test {
 protected:
  // Each test starts with one fresh log line, which falls within the last hour, the period the
  // model selects at first.
  void SetUp() override {
    testing::guiApp();
    logFolder = home.cacheHome() / "Logs";
    fs::create_directories(logFolder);
    // One line of today's log, stamped now.
    const auto now = std::chrono::system_clock::now();
    // The file's name and the line's stamp come from the same `now`, so they agree even if
    // midnight passes in between.
    std::ofstream(FileLogWriter::dayFile(logFolder, logformat::dayString(now)))
        << logformat::timestamp(now) << " [info] [Test] a line to report\n";
    // Sends submissions to the fake server, where the tests can script the answer and read the
    // request.
    home.defaults()->set(LogSubmissionAPIClient::kBaseUrlKey, http.baseUrl());
  }

  // The model over the real gatherer, compressor and submission client, with the log folder and
  // the file-logging flag of this test's home.
  LogSubmissionModel::Options options(bool configured = true) {
    LogSubmissionModel::Options result;
    result.defaults = home.defaults();
    const fs::path folder = logFolder;
    // The folder and the flag are captured by value, so this callable doesn't depend on locals of
    // options(). The two logging callables below capture `this`, so a model must not outlive the
    // fixture; the tests keep theirs local.
    result.gatherLogs = [folder, configured](LogDuration duration) {
      LogGatherer::Options gathererOptions;
      // With no folder to offer, gathering fails with "File logging is not configured.", which
      // gives the failure test its error before any sheet opens.
      gathererOptions.logDirectory = [folder, configured]() -> std::optional<fs::path> {
        if (!configured) return std::nullopt;
        return folder;
      };
      return LogGatherer(gathererOptions).gatherLogs(duration);
    };
    result.isLoggingEnabled = [this] { return writer.isEnabled(); };
    result.setLoggingEnabled = [this](bool enabled) { writer.setEnabled(enabled); };
    return result;
  }

  std::vector<fs::path> reportFiles() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(home.tmpDir())) {
      // rfind with position 0 can match only at the start, so this tests for the prefix. The tests
      // use the list to show that no report file is left behind.
      if (entry.path().filename().string().rfind("marquelle-logs-", 0) == 0) files.push_back(entry.path());
    }
    return files;
  }

  // Must stay above `writer`, whose initializer calls home.defaults(): members are built in the
  // order they are declared.
  testing::TempHome home;
  fs::path logFolder;
  FakeHttpServer http;
  // Uses the same defaults as the model's options, so a flag set through the model can be read
  // back from the home.
  FileLogWriter writer{FileLogWriter::Options{.defaults = [d = home.defaults()] { return d; }}};
};

TEST_F(LogSubmissionModelTest, OffersFivePeriodsAndStartsOnTheLastHour) {
  LogSubmissionModel model(options());
  EXPECT_EQ(model.durationLabels(), (QStringList{"Last 15 minutes", "Last 30 minutes", "Last 1 hour", "Last 2 hours",
                                                 "Last 4 hours"}));
  EXPECT_EQ(model.selectedDuration(), 2);
  // The five periods have indexes 0 to 4. An index outside them is ignored, not clamped: clamping
  // 9 would select 4, but the selection stays at 2.
  model.setSelectedDuration(9);
  EXPECT_EQ(model.selectedDuration(), 2);
}

TEST_F(LogSubmissionModelTest, DescriptionKeepsTheFirstThousandCharacters) {
  LogSubmissionModel model(options());
  // One character to a reader, though it takes several QChar units.
  const QString family = QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7");
  const struct {
    QString text;
    // Counted in whole characters as read, not in QChar units: 999 letters and the family make
    // 1000, so the family is kept unbroken and "dd" is dropped.
    int length;
    QString kept;
  } cases[] = {
      {QString(1200, 'a'), 1000, QString(1000, 'a')},
      {QString(1000, 'b'), 1000, QString(1000, 'b')},
      {family, 1, family},
      {QString(999, 'c') + family + "dd", 1000, QString(999, 'c') + family},
  };
  for (const auto& c : cases) {
    model.setIssueDescription(c.text);
    EXPECT_EQ(model.descriptionLength(), c.length);
    EXPECT_EQ(model.issueDescription(), c.kept);
  }
}

TEST_F(LogSubmissionModelTest, ContactDetailsAreStoredAtOnceAndBounded) {
  {
    // The model is destroyed at the end of this block without submitting, so the values checked
    // below were stored by the setters alone.
    LogSubmissionModel model(options());
    model.setSavedName("Ada Lovelace");
    // Of these 5000 characters the first 254 are stored.
    model.setSavedEmail(QString(5000, 'e'));
  }
  EXPECT_EQ(home.defaults()->stringValue(LogSubmissionModel::kNameKey), "Ada Lovelace");
  EXPECT_EQ(home.defaults()->stringValue(LogSubmissionModel::kEmailKey), std::string(254, 'e'));
  LogSubmissionModel reopened(options());
  EXPECT_EQ(reopened.savedName(), "Ada Lovelace");
}

TEST_F(LogSubmissionModelTest, ASuccessfulSubmissionShowsTheReferenceAfterTheSheetCloses) {
  http.on("POST", "/submit-logs", ScriptedResponse::json(R"({"referenceId":"REF-42"})"));
  LogSubmissionModel model(options());
  model.setSavedName("Ada");
  model.setSavedEmail("");
  model.startGathering();
  // Already true when startGathering() returns, and false again once the sheet is open: the busy
  // state covers gathering as well as sending.
  EXPECT_TRUE(model.isSubmitting());
  ASSERT_TRUE(waitUntil([&] { return model.showContextSheet(); }));
  EXPECT_FALSE(model.isSubmitting());
  ASSERT_TRUE(model.gatheredLogFile());
  EXPECT_TRUE(fs::exists(*model.gatheredLogFile()));

  model.setIssueDescription("Playback stalls");
  model.submitGatheredLogs();
  ASSERT_TRUE(waitUntil([&] { return !model.showContextSheet(); }));
  EXPECT_FALSE(model.showSuccessAlert());  // held until the sheet has gone
  // Stands for the moment the sheet has gone; until this call the finished submission raises no
  // alert.
  model.presentPendingResult();
  EXPECT_TRUE(model.showSuccessAlert());
  EXPECT_EQ(model.referenceId(), "REF-42");
  // The report file is deleted after a successful upload.
  EXPECT_TRUE(reportFiles().empty());

  const auto requests = http.requests();
  // Stops the test here if the count is wrong, because requests[0] is read next.
  ASSERT_EQ(requests.size(), 1u);
  const std::string query = requests[0].query();
  EXPECT_NE(query.find("userName=Ada"), std::string::npos) << query;
  EXPECT_NE(query.find("userEmail=&"), std::string::npos) << query;  // empty, but present
  EXPECT_NE(query.find("userContext=Playback%20stalls"), std::string::npos) << query;

  model.copyReferenceId();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "REF-42");

  // Reopening the sheet: an empty description, the contact details kept.
  model.startGathering();
  ASSERT_TRUE(waitUntil([&] { return model.showContextSheet(); }));
  EXPECT_TRUE(model.issueDescription().isEmpty());
  EXPECT_EQ(LogSubmissionModel(options()).savedName(), "Ada");
  // The second gathering made a new report, so the sheet is cancelled rather than left open.
  model.cancelSheet();
}

TEST_F(LogSubmissionModelTest, FailuresShowTheirMessageAndLeaveNoFiles) {
  {
    // Gathering fails at once: no sheet.
    LogSubmissionModel model(options(false));
    model.startGathering();
    // No presentPendingResult() is needed here: no sheet opened, so the alert shows directly.
    ASSERT_TRUE(waitUntil([&] { return model.showErrorAlert(); }));
    EXPECT_FALSE(model.showContextSheet());
    EXPECT_EQ(model.errorMessage(), "File logging is not configured.");
  }
  const struct {
    // The 503 answer's own text becomes the message, while for 413 a fixed text replaces the body
    // "too big".
    ScriptedResponse response;
    const char* message;
  } cases[] = {
      {ScriptedResponse::text("the service is down", 503), "the service is down"},
      {ScriptedResponse::text("too big", 413), "This log file is too large. Please select a shorter timeframe."},
  };
  for (const auto& c : cases) {
    // Set again on each pass, so that the second case gets its own answer.
    http.on("POST", "/submit-logs", c.response);
    LogSubmissionModel model(options());
    model.startGathering();
    ASSERT_TRUE(waitUntil([&] { return model.showContextSheet(); }));
    model.submitGatheredLogs();
    ASSERT_TRUE(waitUntil([&] { return !model.showContextSheet(); }));
    model.presentPendingResult();
    EXPECT_TRUE(model.showErrorAlert());
    EXPECT_FALSE(model.showSuccessAlert());
    EXPECT_EQ(model.errorMessage(), c.message);
    // A failed upload deletes the report too, so a new attempt starts with gathering.
    EXPECT_TRUE(reportFiles().empty());
  }
}

TEST_F(LogSubmissionModelTest, CancelClosesTheSheetWithoutAnAlertAndDeletesTheGatheredFile) {
  LogSubmissionModel model(options());
  model.startGathering();
  ASSERT_TRUE(waitUntil([&] { return model.showContextSheet(); }));
  // The path is copied before the cancel, so that the file can still be looked for afterwards.
  const fs::path gathered = *model.gatheredLogFile();
  model.cancelSheet();
  // Would show an alert if the cancel had left a result waiting.
  model.presentPendingResult();
  EXPECT_FALSE(model.showContextSheet());
  EXPECT_FALSE(model.showErrorAlert());
  EXPECT_FALSE(model.showSuccessAlert());
  EXPECT_FALSE(fs::exists(gathered));
  EXPECT_TRUE(http.requests().empty());
}

TEST_F(LogSubmissionModelTest, TheSwitchStoresTheFileLoggingFlag) {
  LogSubmissionModel model(options());
  EXPECT_FALSE(model.isLoggingEnabled());
  model.setLoggingEnabled(true);
  EXPECT_TRUE(model.isLoggingEnabled());
  EXPECT_EQ(home.defaults()->boolValue("fileLoggingEnabled"), true);
  // Switching on also stores a number beside the flag. Switching off keeps the flag as false but
  // removes that number's key, so the two must change together.
  EXPECT_TRUE(home.defaults()->doubleValue("fileLoggingEnabledAt").has_value());
  model.setLoggingEnabled(false);
  EXPECT_EQ(home.defaults()->boolValue("fileLoggingEnabled"), false);
  EXPECT_FALSE(home.defaults()->contains("fileLoggingEnabledAt"));
}

}  // namespace
}  // namespace marquelle::ui
