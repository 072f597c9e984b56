// The timeline pictures: deadlock-lab's shortest forced freeze, traced and drawn into a PNG and
// an SVG that must show the held request and the wait that can never end; the layout read back
// for readability, over a table of traces, spans and widths (no label leaves its place, none
// overlaps another, none is cut); many workers drawn as counts; bad input refused with one line.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "timeline/TimelineModel.h"
#include "timeline/TimelineScene.h"

using namespace std::chrono_literals;

namespace {

// Runs the lab program as a child to make traces and pictures, then checks them in two ways: the
// PNG and SVG it wrote are read back as pixels and text, and the traces are read into a TTimeline,
// from which ChooseSpan and LayOutTimeline make a scene whose labels can be measured. TracePicture
// keeps the results of its runs in static members that its tests share and only read, so
// SetUpTestSuite must have filled them first. Its QGuiApplication has to live as long as fonts are
// measured.
struct TLabRun {
  int ExitCode = -1;
  std::string Output;
};

// The exit code stays -1 when the lab is still running after 120 seconds or was ended by a signal,
// so neither can pass for a real code, which is 0 to 255.
TLabRun RunLab(std::vector<std::string> Args) {
  Args.insert(Args.begin(), DEADLOCK_LAB_EXE);
  ChildProcess Lab(Args, true);
  const auto Status = Lab.WaitForExit(120s);
  TLabRun R;
  R.Output = Lab.Output();
  if (Status && WIFEXITED(*Status)) R.ExitCode = WEXITSTATUS(*Status);
  return R;
}

// The process id keeps parallel runs of the test apart, while the same name gives the same path
// within one run, so tests and teardown find the files again.
std::string Temp(const std::string& Name) {
  return testing::TempDir() + "trace_picture." + std::to_string(::getpid()) + "." + Name;
}

std::string ReadFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::ostringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

// Masks the alpha byte off both sides, so an opaque 0xff8e24aa counts as 0x8e24aa. Only exact
// matches count: edge pixels blended with the background are left out, so callers ask for a
// minimum.
long PixelsOf(const QImage& Image, QRgb Colour) {
  long N = 0;
  for (int Y = 0; Y < Image.height(); ++Y)
    for (int X = 0; X < Image.width(); ++X)
      if ((Image.pixel(X, Y) & 0xffffff) == (Colour & 0xffffff)) ++N;
  return N;
}

// Traces made once for the whole file: a forced freeze and a run of safe clicks with more
// workers than are drawn one by one.
class TracePicture : public testing::Test {
 protected:
  // GoogleTest calls this once for TracePicture's tests and again for Readable's, which inherit
  // it, so the lab runs anew and the statics are set again. The teardown in between must delete
  // App, as Qt allows one application object at a time.
  static void SetUpTestSuite() {
    // Qt keeps a reference to Argc and uses the pointers in Argv, so they must outlive App and
    // cannot be plain locals.
    static int Argc = 1;
    static char Name[] = "trace_picture_test";
    static char* Argv[] = {Name, nullptr};
    App = new QGuiApplication(Argc, Argv);
    FreezeTrace = Temp("freeze.json");
    Freeze = RunLab({"--kind", "plain", "--order", "source-first", "--pairs", "2", "--watchdog",
                     "300", "--trace", FreezeTrace, "--picture", Temp("freeze.png"), "--picture",
                     Temp("freeze.svg")});
    SafeTrace = Temp("safe.json");
    Safe = RunLab(
        {"--kind", "safe", "--clicks", "6", "--trace", SafeTrace, "--picture", Temp("safe.png")});
  }
  static void TearDownTestSuite() {
    for (const char* F : {"freeze.json", "freeze.png", "freeze.svg", "safe.json", "safe.png"})
      std::remove(Temp(F).c_str());
    delete App;
  }

  static TTimeline Read(const std::string& Path) {
    TTimeline T;
    std::string Error;
    EXPECT_TRUE(ReadTimeline(ReadFile(Path), T, Error)) << Error;
    return T;
  }

  static inline QGuiApplication* App = nullptr;
  static inline std::string FreezeTrace, SafeTrace;
  static inline TLabRun Freeze, Safe;
};

TEST_F(TracePicture, TheFreezeIsDrawnWithTheHeldRequestAndTheStuckWait) {
  ASSERT_EQ(Freeze.ExitCode, 3) << Freeze.Output;
  const QImage Png(QString::fromStdString(Temp("freeze.png")));
  ASSERT_FALSE(Png.isNull());
  EXPECT_GE(Png.width(), 1000);
  EXPECT_GE(Png.height(), 250);
  EXPECT_GT(PixelsOf(Png, 0x8e24aa), 2000) << "the held request the wait needs";
  EXPECT_GT(PixelsOf(Png, 0xd62728), 500) << "the wait that can never end (hatched)";
  EXPECT_GT(PixelsOf(Png, 0x55a868), 300) << "the request running in the batch";
  // The labels are searched as plain text, so the SVG must keep them as text and not as outlines.
  const std::string Svg = ReadFile(Temp("freeze.svg"));
  EXPECT_NE(Svg.find("<svg"), std::string::npos);
  for (const char* Colour : {"#8e24aa", "#d62728"})
    EXPECT_NE(Svg.find(Colour), std::string::npos) << Colour;
  for (const char* Label : {"held: position", "FROZEN", "click 1 pair 1 target"})
    EXPECT_NE(Svg.find(Label), std::string::npos) << Label;
}

TEST_F(TracePicture, ShowsTheSpanItIsAskedFor) {
  const TTimeline T = Read(SafeTrace);
  ASSERT_EQ(T.Clicks.size(), 6u);
  ASSERT_EQ(T.ClickNumbers.back(), 6);
  // An empty choice means the last click: the span must start after the fifth click, index 4, and
  // no later than the sixth.
  const TTimelineSpan Last = ChooseSpan(T, {});
  EXPECT_LE(Last.From, T.Clicks.back());
  EXPECT_GT(Last.From, T.Clicks[4]) << "the last click only";
  EXPECT_EQ(Last.To, T.End);
  const TTimelineSpan All = ChooseSpan(T, {TSpanChoice::TKind::All, 0, 0});
  EXPECT_EQ(All.From, 0);
  TSpanChoice Between;
  ASSERT_TRUE(ParseSpanChoice("1.5-2", Between));
  const TTimelineSpan B = ChooseSpan(T, Between);
  EXPECT_EQ(B.From, 1500);
  EXPECT_EQ(B.To, 2000);
  // The whole text must be used up and the span must run forwards: 2-1 goes back, 1- has no end,
  // and 1-2x leaves an x over.
  for (const char* Bad : {"", "last", "2-1", "-3", "1-", "a-b", "1-2x"})
    EXPECT_FALSE(ParseSpanChoice(Bad, Between)) << Bad;
}

// The trace is given by a short name because the table is built before SetUpTestSuite has set the
// paths.
struct TReadable {
  const char* Trace;  // "freeze" or "safe"
  TSpanChoice::TKind Span;
  int Width;
};

// WithParamInterface adds only the parameter; TestWithParam would bring in a second testing::Test
// base.
class Readable : public TracePicture, public testing::WithParamInterface<TReadable> {};

// Every label inside the picture, whole in its own place, and clear of every other label.
TEST_P(Readable, EveryLabelFitsAndNoneOverlaps) {
  const TReadable& C = GetParam();
  const TTimeline T = Read(std::string(C.Trace) == "freeze" ? FreezeTrace : SafeTrace);
  const TTimelineScene S = LayOutTimeline(T, ChooseSpan(T, {C.Span, 0, 0}), C.Width, "a title");
  ASSERT_FALSE(S.Texts.empty());
  QFont Bold = S.Font;
  Bold.setBold(true);
  const QFontMetricsF Plain(S.Font), Heavy(Bold);
  const QRectF Picture(0, 0, S.Size.width(), S.Size.height());
  for (std::size_t I = 0; I < S.Texts.size(); ++I) {
    const TSceneText& A = S.Texts[I];
    const double Needed = (A.Bold ? Heavy : Plain).horizontalAdvance(A.Text);
    EXPECT_LE(Needed, A.Rect.width() + 0.5) << A.Text.toStdString() << " is cut";
    EXPECT_GE(A.Rect.height(), Plain.height() - 2) << A.Text.toStdString();
    EXPECT_TRUE(Picture.contains(A.Rect)) << A.Text.toStdString() << " leaves the picture";
    // Where the text itself sits: centred or left-aligned in its rectangle.
    auto Inked = [&](const TSceneText& X) {
      const double W = (X.Bold ? Heavy : Plain).horizontalAdvance(X.Text);
      // A centred text 40 wide around x = 100 starts at 100 - 20 = 80 and ends at 120. Half a
      // pixel then comes off each side, so labels that touch, or share less than a pixel through
      // rounding, do not count as overlapping.
      const double Left = X.Centred ? X.Rect.center().x() - W / 2 : X.Rect.left();
      return QRectF(Left, X.Rect.top(), W, X.Rect.height()).adjusted(0.5, 0.5, -0.5, -0.5);
    };
    for (std::size_t J = I + 1; J < S.Texts.size(); ++J)
      EXPECT_FALSE(Inked(A).intersects(Inked(S.Texts[J])))
          << A.Text.toStdString() << " overlaps " << S.Texts[J].Text.toStdString();
  }
}

INSTANTIATE_TEST_SUITE_P(TracesSpansWidths, Readable,
                         testing::Values(TReadable{"freeze", TSpanChoice::TKind::LastClick, 1500},
                                         TReadable{"freeze", TSpanChoice::TKind::All, 600},
                                         TReadable{"safe", TSpanChoice::TKind::LastClick, 1500},
                                         TReadable{"safe", TSpanChoice::TKind::All, 1500},
                                         TReadable{"safe", TSpanChoice::TKind::All, 600}));

TEST_F(TracePicture, ManyWorkersAreDrawnAsCounts) {
  ASSERT_EQ(Safe.ExitCode, 0) << Safe.Output;
  // Drawn after the trial's window (and its application object) had gone.
  EXPECT_FALSE(QImage(QString::fromStdString(Temp("safe.png"))).isNull());
  const TTimeline T = Read(SafeTrace);
  // Checks the input first: with few enough tracks the workers would be drawn one by one, and the
  // checks below would test another case.
  ASSERT_GT(T.Tracks.size(), kMaxWorkerTracks + 1);
  const TTimelineScene S =
      LayOutTimeline(T, ChooseSpan(T, {TSpanChoice::TKind::All, 0, 0}), 1500, "");
  bool Counted = false, Named = false;
  for (const TSceneText& X : S.Texts) {
    Counted |= X.Text.startsWith("Execute: ") && X.Text.endsWith(" threads");
    Named |= X.Text == "safe click 1 pair 1 target";
  }
  EXPECT_TRUE(Counted);
  EXPECT_FALSE(Named) << "a worker drawn one by one among too many";
  // A few workers are named, each on its own track.
  const TTimeline Few = Read(FreezeTrace);
  const TTimelineScene Named4 = LayOutTimeline(Few, ChooseSpan(Few, {}), 1500, "");
  int Names = 0;
  for (const TSceneText& X : Named4.Texts) Names += X.Text.startsWith("plain click 1 pair ");
  EXPECT_EQ(Names, 4);
}

TEST_F(TracePicture, BadInputIsRefusedWithOneLine) {
  const std::string NotATrace = Temp("not-a-trace.json");
  // The temporary stream is destroyed at the end of this statement, which writes out and closes
  // the file before the lab opens it.
  std::ofstream(NotATrace) << "{\"something\": 1}";
  struct TCase {
    std::vector<std::string> Args;
    int ExitCode;
    std::string Says;
  };
  // Code 1 is expected for a trace that cannot be read or is not one, and 2 for refused arguments,
  // among them a picture path that cannot be written.
  for (const TCase& C : std::vector<TCase>{
           {{"--draw", NotATrace, "--picture", Temp("x.png")}, 1, "not a trace file"},
           {{"--draw", Temp("missing.json"), "--picture", Temp("x.png")},
            1,
            "cannot read the trace"},
           {{"--draw", NotATrace}, 2, "--draw needs at least one --picture"},
           {{"--kind", "safe", "--picture", Temp("x.gif")}, 2, "does not end in .png or .svg"},
           {{"--kind", "safe", "--picture", Temp("x.png"), "--span", "later"},
            2,
            "'later' is not last-click, all or FROM-TO"},
           {{"--draw", FreezeTrace, "--picture", "/nonexistent-dir/x.png"},
            2,
            "--picture: cannot write to /nonexistent-dir/x.png"}}) {
    const TLabRun R = RunLab(C.Args);
    EXPECT_EQ(R.ExitCode, C.ExitCode) << C.Says << ": " << R.Output;
    EXPECT_NE(R.Output.find(C.Says), std::string::npos) << R.Output;
  }
  std::remove(NotATrace.c_str());
}

}  // namespace
