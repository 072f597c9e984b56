// The timeline pictures: deadlock-lab's shortest forced freeze, traced and drawn into a PNG and
// an SVG that must show the held request and the wait that can never end; the layout read back
// for readability, over a table of traces, spans and widths (no label leaves its place, none
// overlaps another, none is cut, neighbouring ticks never read alike); many workers drawn as
// counts; bad input refused with one line; a picture that cannot be written keeps the old file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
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

// The lab with Args (or, with Lab false, the command Args), its output and standard error in one.
TLabRun RunLab(std::vector<std::string> Args, std::chrono::seconds Deadline = 120s,
               bool Lab = true) {
  if (Lab) Args.insert(Args.begin(), DEADLOCK_LAB_EXE);
  ChildProcess Child(Args, true);
  const auto Status = Child.WaitForExit(Deadline);
  TLabRun R;
  R.Output = Child.Output();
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

// The time scale's labels ("3.005 s", "120 ms"), left to right, as microseconds.
std::vector<std::pair<double, std::string>> TickLabels(const TTimelineScene& S) {
  static const std::regex Tick(R"(^([0-9]+(\.[0-9]+)?) (ms|s)$)");
  std::vector<std::tuple<double, double, std::string>> Found;  // (x, us, label)
  for (const TSceneText& X : S.Texts) {
    const std::string Text = X.Text.toStdString();
    std::smatch M;
    if (!std::regex_match(Text, M, Tick)) continue;
    Found.emplace_back(X.Rect.center().x(), std::stod(M[1]) * (M[3] == "s" ? 1e6 : 1e3), Text);
  }
  std::sort(Found.begin(), Found.end());
  std::vector<std::pair<double, std::string>> Out;
  for (const auto& [X, Us, Label] : Found) Out.emplace_back(Us, Label);
  return Out;
}

// Neighbouring tick labels read apart and rise from left to right.
void ExpectTicksReadApart(const TTimelineScene& S, const std::string& Case) {
  const auto Ticks = TickLabels(S);
  EXPECT_GE(Ticks.size(), 2u) << Case;
  for (std::size_t I = 1; I < Ticks.size(); ++I)
    EXPECT_LT(Ticks[I - 1].first, Ticks[I].first)
        << Case << ": \"" << Ticks[I - 1].second << "\" then \"" << Ticks[I].second << "\"";
}

// A trace of the main thread alone: Count slices evenly over [FromUs, ToUs].
std::string MainThreadTrace(double FromUs, double ToUs, int Count) {
  std::ostringstream T;
  T.precision(17);
  T << R"({"traceEvents":[{"ph":"M","name":"thread_name","tid":1,"args":{"name":"main"}})";
  const double Each = (ToUs - FromUs) / Count;
  for (int I = 0; I < Count; ++I)
    T << R"(,{"ph":"X","name":"pass","cat":"pass","tid":1,"ts":)" << FromUs + I * Each
      << R"(,"dur":)" << Each / 2 << "}";
  T << "]}";
  return T.str();
}

std::string WriteTemp(const std::string& Name, const std::string& Text) {
  const std::string Path = Temp(Name);
  std::ofstream(Path, std::ios::binary) << Text;
  return Path;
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
      const double Left = X.Centred ? X.Rect.center().x() - W / 2 : X.Rect.left();
      return QRectF(Left, X.Rect.top(), W, X.Rect.height()).adjusted(0.5, 0.5, -0.5, -0.5);
    };
    for (std::size_t J = I + 1; J < S.Texts.size(); ++J)
      EXPECT_FALSE(Inked(A).intersects(Inked(S.Texts[J])))
          << A.Text.toStdString() << " overlaps " << S.Texts[J].Text.toStdString();
  }
  ExpectTicksReadApart(S, C.Trace);
}

INSTANTIATE_TEST_SUITE_P(TracesSpansWidths, Readable,
                         testing::Values(TReadable{"freeze", TSpanChoice::TKind::LastClick, 1500},
                                         TReadable{"freeze", TSpanChoice::TKind::All, 600},
                                         TReadable{"safe", TSpanChoice::TKind::LastClick, 1500},
                                         TReadable{"safe", TSpanChoice::TKind::All, 1500},
                                         TReadable{"safe", TSpanChoice::TKind::All, 600}));

// The time scale stays readable wherever the span lies and however far it is zoomed (the window
// zooms by widening up to 64 times): late in a trace, where the seconds' digits are all alike,
// and far from zero, where doubles are sparse.
TEST_F(TracePicture, NeighbouringTickLabelsReadApartAtAnyZoom) {
  struct TSpanAt {
    double FromUs, ToUs;
  };
  for (const TSpanAt& At :
       {TSpanAt{0, 3e3}, TSpanAt{1.98e6, 1.99e6}, TSpanAt{3.0e6, 3.04e6},
        TSpanAt{2.5e6, 2.5e6 + 40}, TSpanAt{1e12, 1e12 + 5e3}, TSpanAt{1e19, 1e19 + 1e6}}) {
    TTimeline T;
    std::string Error;
    ASSERT_TRUE(ReadTimeline(MainThreadTrace(At.FromUs, At.ToUs, 40), T, Error)) << Error;
    const TTimelineSpan Span{At.FromUs, T.End};
    for (const int Width : {600, 1500, 5062, 96000}) {
      const TTimelineScene S = LayOutTimeline(T, Span, Width, "zoomed");
      ExpectTicksReadApart(S,
                           std::to_string(At.FromUs) + " us at " + std::to_string(Width) + " px");
    }
  }
}

// Bursts with long empty stretches between them and before the first, as a run of clicks makes:
// the axis cuts the stretches out, and what is left between two cuts (here 30 ms, from 60 to
// 90 ms past a multiple of 100 ms) can hold no multiple of the step its own length asks for
// (50 ms). The scale must still read: two labels at least, none for the no time before the first
// cut.
TEST_F(TracePicture, BurstsBetweenCutsKeepAReadableScale) {
  std::string Trace = MainThreadTrace(60e3, 90e3, 40);
  for (int I = 1; I < 5; ++I) {
    const double From = I * 100e3 + 60e3;
    const std::string Burst = MainThreadTrace(From, From + 30e3, 40);
    const std::size_t First = Burst.find(R"(,{"ph":"X")");
    Trace.insert(Trace.size() - 2, Burst.substr(First, Burst.size() - 2 - First));
  }
  TTimeline T;
  std::string Error;
  ASSERT_TRUE(ReadTimeline(Trace, T, Error)) << Error;
  for (const int Width : {600, 1500}) {
    const TTimelineScene S = LayOutTimeline(T, {0, T.End}, Width, "bursts");
    ExpectTicksReadApart(S, std::to_string(Width) + " px");
    for (const auto& [Us, Label] : TickLabels(S))
      EXPECT_EQ(Label.find("0.000"), std::string::npos) << "a label to the nanosecond: " << Label;
  }
}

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

// Each kind of bad input has its own line, and only that line: exit 1 for a trace that cannot be
// drawn, 2 for an option that is wrong in itself.
TEST_F(TracePicture, BadInputIsRefusedWithOneLine) {
  const std::string Good = ReadFile(FreezeTrace);
  ASSERT_GT(Good.size(), 1000u);
  const std::string Event = R"({"traceEvents":[{"ph":"X","name":"a","tid":1,"ts":1,"dur":1},)";
  std::vector<std::string> Made;
  auto File = [&](const std::string& Name, const std::string& Text) {
    Made.push_back(WriteTemp(Name, Text));
    return Made.back();
  };
  // A regular file one byte past the limit, made sparse: refused by its size, unread.
  const std::string Large = File("large.json", "");
  ASSERT_EQ(::truncate(Large.c_str(), static_cast<off_t>(kTraceSizeLimit + 1)), 0);
  struct TCase {
    std::string Trace;
    std::string Says;
  };
  const std::string Cut = "breaks off at its end";
  const std::size_t Colon = Good.find("\":", 100) + 1;  // a name's colon, made a '#' below
  for (const TCase& C : std::vector<TCase>{
           {File("cut.json", Good.substr(0, Good.size() / 2)), Cut},
           {File("cut-in-a-list.json", R"({"traceEvents":[)"), Cut},
           {File("corrupt.json", Good.substr(0, Colon) + "#" + Good.substr(Colon + 1)),
            "is not valid JSON: a fault at byte " + std::to_string(Colon + 1)},
           {File("empty.json", "\n"), "the trace is empty"},
           {File("not-a-trace.json", R"({"something": 1})"),
            "valid JSON, but not a trace file of this program (no \"traceEvents\" list)"},
           {File("a-list.json", "[1, 2]"), "valid JSON, but not a trace file"},
           {File("wrong-type.json", Event + R"({"ph":"X","name":7,"tid":1,"ts":1,"dur":1}]})"),
            "event 2: \"name\" is a number, not a string"},
           {File("wrong-type-ts.json", Event + R"({"ph":"i","name":"x","tid":1,"ts":"1"}]})"),
            "event 2: \"ts\" is a string, not a number"},
           {File("wrong-type-args.json",
                 Event + R"({"ph":"X","name":"x","tid":1,"ts":1,"dur":1,"args":{"held":1}}]})"),
            "event 2 args: \"held\" is a number, not true or false"},
           {File("negative-dur.json", Event + R"({"ph":"X","name":"x","tid":1,"ts":1,"dur":-5}]})"),
            "event 2: \"dur\" is negative (-5)"},
           {File("missing-ts.json", Event + R"({"ph":"X","name":"x","tid":1,"dur":5}]})"),
            "event 2: no \"ts\""},
           {File("past-doubles.json",
                 Event + R"({"ph":"X","name":"x","tid":1,"ts":1e308,"dur":1e308}]})"),
            "\"ts\" + \"dur\" is past any time a trace can hold"},
           {File("past-a-double.json", Event + R"({"ph":"X","name":"x","tid":1,"ts":1e400}]})"),
            "a number too large for a double"},
           {File("deep.json", std::string(100000, '[')), "nested more than"},
           {Large, "larger than the 64.0 MiB a trace may have"},
           {"/dev/zero", "larger than the 64.0 MiB a trace may have"},
           {testing::TempDir(), "a folder, not a trace file"},
           {Temp("missing.json"), "cannot read the trace: No such file or directory"}}) {
    const TLabRun R = RunLab({"--draw", C.Trace, "--picture", Temp("x.png")});
    EXPECT_EQ(R.ExitCode, 1) << C.Says << ": " << R.Output;
    EXPECT_EQ(R.Output.rfind("deadlock-lab: " + C.Trace + ": ", 0), 0u) << R.Output;
    EXPECT_NE(R.Output.find(C.Says), std::string::npos) << R.Output;
    EXPECT_EQ(std::count(R.Output.begin(), R.Output.end(), '\n'), 1) << R.Output;
    EXPECT_EQ(R.Output.find("json.exception"), std::string::npos) << R.Output;
  }
  for (const std::string& F : Made) std::remove(F.c_str());
}

TEST_F(TracePicture, BadOptionsAreRefused) {
  const std::string NotATrace = WriteTemp("not-a-trace.json", R"({"something": 1})");
  struct TCase {
    std::vector<std::string> Args;
    int ExitCode;
    std::string Says;
  };
  for (const TCase& C : std::vector<TCase>{
           {{"--draw", NotATrace}, 2, "--draw needs at least one --picture"},
           {{"--kind", "safe", "--picture", Temp("x.gif")}, 2, "does not end in .png or .svg"},
           {{"--kind", "safe", "--picture", Temp("x.png"), "--span", "later"},
            2,
            "'later' is not last-click, all or FROM-TO"},
           {{"--draw", FreezeTrace, "--picture", Temp("x.png"), "--span", "nan-inf"},
            2,
            "'nan-inf' is not last-click, all or FROM-TO"},
           {{"--draw", FreezeTrace, "--picture", Temp("x.png"), "--span", "0-1e400"},
            2,
            "'0-1e400' is not last-click, all or FROM-TO"},
           {{"--draw", FreezeTrace, "--picture", Temp("x.png"), "--span", "100000-200000"},
            1,
            "--span: the span 100000-200000 ms starts after the trace, which ends at "},
           {{"--draw", FreezeTrace, "--picture", "/nonexistent-dir/x.png"},
            2,
            "--picture: cannot write to /nonexistent-dir/x.png"}}) {
    const TLabRun R = RunLab(C.Args);
    EXPECT_EQ(R.ExitCode, C.ExitCode) << C.Says << ": " << R.Output;
    EXPECT_NE(R.Output.find(C.Says), std::string::npos) << R.Output;
    if (C.ExitCode == 1) {
      EXPECT_EQ(std::count(R.Output.begin(), R.Output.end(), '\n'), 1) << R.Output;
    }
  }
  std::remove(NotATrace.c_str());
}

// One time far from the others (1e19 us: there, adding a small step gives the same double) is
// drawn, in a bounded time, like any other.
TEST_F(TracePicture, AFarTimeIsDrawnAndTheDrawingEnds) {
  const std::string Far =
      WriteTemp("far.json",
                R"({"traceEvents":[{"ph":"M","name":"thread_name","tid":1,"args":{"name":"main"}},)"
                R"({"ph":"X","name":"a","tid":1,"ts":1,"dur":1},)"
                R"({"ph":"X","name":"b","tid":1,"ts":1e19,"dur":1}]})");
  for (const char* Span : {"all", "last-click"}) {
    const TLabRun R = RunLab({"--draw", Far, "--span", Span, "--picture", Temp("far.png")}, 60s);
    EXPECT_EQ(R.ExitCode, 0) << Span << ": " << R.Output;
    EXPECT_FALSE(QImage(QString::fromStdString(Temp("far.png"))).isNull());
  }
  std::remove(Far.c_str());
  std::remove(Temp("far.png").c_str());
}

// A picture that cannot be written says why and exits 1; the file it was to replace keeps what
// it held, and nothing half-written is left beside it. Writes fail on a device that is full, and
// past a file-size limit (with SIGXFSZ ignored, a write past it fails with EFBIG).
TEST_F(TracePicture, APictureThatCannotBeWrittenKeepsTheOldFile) {
  const std::string Folder = Temp("keep");
  std::filesystem::create_directories(Folder);
  const std::string Full = Folder + "/full.svg";
  std::filesystem::create_symlink("/dev/full", Full);
  for (const char* Name : {"/good.png", "/good.svg"}) {
    const std::string Good = Folder + Name;
    std::ofstream(Good) << "a picture drawn before";
    const TLabRun R = RunLab({"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 4; exec \"$0\" \"$@\"",
                              DEADLOCK_LAB_EXE, "--draw", FreezeTrace, "--picture", Good},
                             120s, false);
    EXPECT_EQ(R.ExitCode, 1) << R.Output;
    EXPECT_NE(R.Output.find("cannot write the picture to " + Good + ": File too large"),
              std::string::npos)
        << R.Output;
    EXPECT_EQ(ReadFile(Good), "a picture drawn before");
  }
  const TLabRun R = RunLab({"--draw", FreezeTrace, "--picture", Full});
  EXPECT_EQ(R.ExitCode, 1) << R.Output;
  EXPECT_NE(R.Output.find("cannot write the picture to " + Full + ": No space left on device"),
            std::string::npos)
      << R.Output;
  std::vector<std::string> Left;
  for (const auto& E : std::filesystem::directory_iterator(Folder))
    Left.push_back(E.path().filename().string());
  std::sort(Left.begin(), Left.end());
  EXPECT_EQ(Left, (std::vector<std::string>{"full.svg", "good.png", "good.svg"}));
  std::filesystem::remove_all(Folder);
}

// A picture that can be written replaces the old one whole and keeps its permissions.
TEST_F(TracePicture, APictureReplacesTheOldFileWhole) {
  const std::string Good = Temp("replaced.png");
  std::ofstream(Good) << "old";
  ASSERT_EQ(::chmod(Good.c_str(), 0600), 0);
  const TLabRun R = RunLab({"--draw", FreezeTrace, "--picture", Good});
  EXPECT_EQ(R.ExitCode, 0) << R.Output;
  EXPECT_FALSE(QImage(QString::fromStdString(Good)).isNull());
  struct stat St {};
  ASSERT_EQ(::stat(Good.c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 0777, 0600u);
  std::remove(Good.c_str());
}

// The reader from bytes: a caller's limit holds, and a refusal leaves the timeline as it was.
TEST(TraceReader, KeepsToItsLimitAndLeavesTheTimelineAsItWasOnARefusal) {
  const std::string Trace = MainThreadTrace(0, 1000, 4);
  TTimeline T;
  T.Process = "kept";
  std::string Error;
  EXPECT_FALSE(ReadTimeline(Trace, T, Error, Trace.size() - 1));
  EXPECT_NE(Error.find("larger than"), std::string::npos) << Error;
  EXPECT_EQ(T.Process, "kept");
  EXPECT_FALSE(ReadTimeline(Trace.substr(0, Trace.size() - 2), T, Error));
  EXPECT_EQ(T.Process, "kept");
  EXPECT_TRUE(ReadTimeline(Trace, T, Error, Trace.size())) << Error;
  EXPECT_EQ(T.Slices.size(), 4u);
}

// A click recorded after every slice (its threads made, none started yet): the last-click span
// still runs forwards.
TEST(TraceReader, ALastClickAfterEverySliceGivesASpanThatRunsForwards) {
  std::string Trace = MainThreadTrace(0, 1000, 4);
  Trace.insert(Trace.size() - 2,
               R"(,{"ph":"i","name":"made click 1 pair 1","cat":"thread","tid":1,"ts":5000})");
  TTimeline T;
  std::string Error;
  ASSERT_TRUE(ReadTimeline(Trace, T, Error)) << Error;
  ASSERT_EQ(T.Clicks.size(), 1u);
  const TTimelineSpan Span = ChooseSpan(T, {});
  EXPECT_LE(Span.From, Span.To);
}

// A pipe whose writer holds it open and stays silent, before or after part of a trace, keeps
// the reader only until its time is up.
TEST(TraceReader, APipeHeldOpenAndNotWrittenIsRefusedOnceItsTimeIsUp) {
  const std::string Trace = MainThreadTrace(0, 1000, 4);
  const std::string Fifo =
      (std::filesystem::temp_directory_path() / ("trace-fifo-" + std::to_string(::getpid())))
          .string();
  for (const std::string& Written : {std::string(), Trace.substr(0, Trace.size() / 2)}) {
    SCOPED_TRACE(Written.size());
    ASSERT_EQ(::mkfifo(Fifo.c_str(), 0600), 0);
    // Read and write: the pipe has a writer from here on, so the reader sees no end; the test's
    // own descriptor never reads.
    const int Writer = ::open(Fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(Writer, 0);
    ASSERT_EQ(::write(Writer, Written.data(), Written.size()),
              static_cast<ssize_t>(Written.size()));
    TTimeline T;
    T.Process = "kept";
    std::string Error;
    EXPECT_FALSE(ReadTimelineFileWithin(Fifo, std::chrono::milliseconds(200), T, Error));
    EXPECT_NE(Error.find("did not come whole within"), std::string::npos) << Error;
    EXPECT_EQ(T.Process, "kept");
    ::close(Writer);
    std::remove(Fifo.c_str());
  }
}

}  // namespace
