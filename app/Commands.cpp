/*
 * Turns a command line into one of the program's modes and runs it. AsksForMode decides whether
 * the arguments belong here at all. RunModes then parses them into a TRequest, refuses
 * combinations that make no sense, and calls the function that the mode's row in kCommands names.
 * The listing, --cat and --extract modes open the image through OpenImage and send problems to a
 * TProblemLines, whose error count can turn a successful exit code into kExitIncomplete. The
 * audit, info and mount modes hand the image's path to their own entry points instead. Usage
 * errors are returned before a mode runs, so a refused command line never gets as far as its
 * image.
 */
#include "app/Commands.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string_view>
#include <vector>

#include "disc/Disc.h"
#include "mount/Mount.h"
#include "platform/Errors.h"
#include "platform/OutputTree.h"
#include "platform/StandardStreams.h"
#include "views/Audit.h"
#include "views/Cat.h"
#include "views/Extract.h"
#include "views/Info.h"
#include "views/Json.h"
#include "views/Long.h"
#include "views/Select.h"
#include "views/Text.h"

namespace isotree {

namespace {

// None is the state before parsing; it has no row in kCommands, so it can't be run.
enum class TMode : uint8_t { None, Long, Json, Cat, Extract, Audit, Info, Mount };

struct TRequest {
  TMode Mode = TMode::None;
  std::string Image;
  std::vector<std::string> Paths;  // normal
  // The output folder of --extract or the mount point of --mount. The two can't meet in one
  // request, since RunModes accepts a single mode.
  std::string Folder;
  bool Force = false;
  bool Json = false;       // --audit's or --info's report as one JSON object
  std::string BootFolder;  // --info --extract-boot DIR
  TNameChoice Names = TNameChoice::Auto;
  uint32_t Track = 0;       // 0: the disc's first data track, as a drive picks it
  bool Foreground = false;  // --mount -f
  uint32_t CacheMiB = 0;    // --mount --cache; 0 for the default
};

// The command table: each mode's options, operands, what it does and an
// example. --help is made from it.
struct TCommand {
  TMode Mode;
  std::string_view Options;  // as CLI11 takes them
  std::string_view Shown;    // as --help shows them
  // Text that runs over one line carries its own line breaks, with six spaces after them to match
  // the indent that ModesHelp puts before the first line.
  std::string_view Help;
  std::string_view Example;
  int (*Run)(const TRequest&);
};

// Declared ahead of their bodies because the constexpr table below needs their addresses.
int RunLong(const TRequest& Request);
int RunJson(const TRequest& Request);
int RunCat(const TRequest& Request);
int RunExtract(const TRequest& Request);
int RunAuditMode(const TRequest& Request);
int RunInfoMode(const TRequest& Request);
int RunMountMode(const TRequest& Request);

// RunModes keeps an array of flags parallel to this table and pairs the two by index. It finds the
// special rows by their Mode, so rows may be reordered; that changes only the order in --help. A
// new mode needs its option in IsModeOption as well, or AsksForMode won't recognise it.
constexpr TCommand kCommands[] = {
    {TMode::Long, "-l,--long", "-l, --long IMAGE [PATH...]",
     "one line per entry: mode, owner, group, size, date, first sector, path",
     "isotree --long debian.iso /boot/grub", RunLong},
    {TMode::Json, "--json", "--json IMAGE [PATH...]",
     "one JSON object per entry and line, then a summary line",
     "isotree --json debian.iso > entries.ndjson", RunJson},
    {TMode::Cat, "--cat", "--cat IMAGE PATH", "the bytes of one file to standard output",
     "isotree --cat debian.iso /boot/grub/grub.cfg", RunCat},
    {TMode::Extract, "-x,--extract", "-x, --extract DIR IMAGE [PATH...]",
     "the entries written under DIR (made when missing)", "isotree -x out debian.iso /install",
     RunExtract},
    {TMode::Audit, "--audit", "--audit IMAGE [--json]",
     "every tree of the image compared and its extents checked; exit 0 consistent,\n"
     "      1 differences mastering makes, 2 suspicious, 3 the image could not be read",
     "isotree --audit suspect.iso --json", RunAuditMode},
    {TMode::Info, "--info", "--info IMAGE [--json] [--extract-boot DIR]",
     "the layout found, every volume descriptor, the El Torito boot catalog, the partition\n"
     "      tables of the system area and the Rock Ridge extensions declared;\n"
     "      --extract-boot copies each boot image into DIR",
     "isotree --info debian.iso --extract-boot boot", RunInfoMode},
    {TMode::Mount, "--mount", "--mount IMAGE DIR [-f] [--cache=MIB]",
     "the image as a read-only folder at DIR (an empty folder), until `fusermount3 -u DIR`\n"
     "      or SIGINT/SIGTERM; -f (--foreground) stays in the foreground and logs to standard\n"
     "      error, --cache is the memory for directories read, in MiB (default 64)",
     "isotree --mount debian.iso /mnt/debian", RunMountMode},
};

struct TNameOption {
  std::string_view Name;
  TNameChoice Choice;
};
// These names are also the values that --names accepts, so a new row extends the parser without
// further change there.
constexpr TNameOption kNameOptions[] = {{"auto", TNameChoice::Auto},
                                        {"rockridge", TNameChoice::RockRidge},
                                        {"joliet", TNameChoice::Joliet},
                                        {"iso", TNameChoice::Iso},
                                        {"udf", TNameChoice::Udf}};

// Matches an argument by its spelling alone, before the real parser runs. Options that only
// accompany a mode, such as --force or --track, count too, so that RunModes is the one to judge
// them.
bool IsModeOption(std::string_view Arg) {
  for (const std::string_view Option :
       {"-l", "--long", "--json", "--cat", "-x", "--extract", "--audit", "--info", "--extract-boot",
        "--force", "--names", "--track", "--mount", "--cache"}) {
    if (Arg == Option) return true;
    // A long option may have its value attached. For "--track=2" the first seven characters equal
    // "--track" and the eighth is '=', so it matches; "--tracks" has 's' there and does not.
    if (Option.substr(0, 2) == "--" && Arg.size() > Option.size() &&
        Arg.substr(0, Option.size()) == Option && Arg[Option.size()] == '=')
      return true;
  }
  // -xDIR, and -l joined with other short options.
  return Arg.size() > 2 && Arg[0] == '-' && Arg[1] != '-' &&
         (Arg[1] == 'x' || Arg.find('l') != std::string_view::npos);
}

void Say(std::string_view Text) {
  WriteStandardError(Text);
}

// Problems go to standard error as they come, one line each. An error among
// them means the output lacks something or holds bytes known to be wrong,
// and the run says so by its exit code.
class TProblemLines final : public TEntrySink {
 public:
  TStep Entry(const TEntry&) override { return TStep::Continue; }
  // Code, or kExitIncomplete where it would say all went well after an error.
  int ExitCode(int Code) const { return Code == kExitDone && Errors != 0 ? kExitIncomplete : Code; }
  void Problem(const TDiagnostic& Problem) override {
    // Only errors are counted. Warnings and notes are printed but leave the exit code alone.
    if (Problem.Level == TSeverity::Error) ++Errors;
    std::string Line = "isotree: ";
    Line.append(Problem.Level == TSeverity::Error     ? "error"
                : Problem.Level == TSeverity::Warning ? "warning"
                                                      : "note");
    Line.append(": ");
    AppendShownText(Line, Problem.Code);
    AppendProblemPlace(Line, Problem);
    Line.append(": ");
    AppendShownText(Line, Problem.Text);
    Line.push_back('\n');
    Say(Line);
  }

 private:
  uint64_t Errors = 0;
};

class TStandardOutput final : public TOutput {
 public:
  void Write(std::string_view Bytes) override { WriteStandardOutput(Bytes); }
};

// FileSystem is a plain pointer obtained from Disc, so the two are kept together and Disc has to
// stay alive for as long as FileSystem is used.
struct TOpened {
  std::unique_ptr<TDisc> Disc;
  TFileSystem* FileSystem = nullptr;
};

// Raises EGeneralError when no file system was chosen, so callers use FileSystem without testing
// it. Problems met while opening go to the sink passed in, which must therefore exist before the
// call.
TOpened OpenImage(const TRequest& Request, TEntrySink& Problems) {
  TDiscOptions Options;
  Options.Names = Request.Names;
  Options.Track = Request.Track;
  TOpened Opened;
  Opened.Disc = TDisc::Open(Request.Image, Options, Problems);
  Opened.FileSystem = Opened.Disc->Chosen();
  if (Opened.FileSystem == nullptr) {
    throw EGeneralError(
        "\"" + Request.Image + "\" holds no file system " +
        (Request.Names == TNameChoice::Auto ? "that isotree reads" : "with the names asked for"));
  }
  return Opened;
}

// Returns an exit code rather than a count, so that callers can pass it straight to
// TProblemLines::ExitCode, which lowers a kExitDone to kExitIncomplete if errors were seen.
int ReportMissing(const std::vector<std::string>& Missing) {
  for (const std::string& Path : Missing) {
    std::string Line = "isotree: ";
    AppendShownText(Line, Path);
    Line.append(": not in the image\n");
    Say(Line);
  }
  return Missing.empty() ? kExitDone : kExitIncomplete;
}

int RunLong(const TRequest& Request) {
  TProblemLines Problems;
  TOpened Opened = OpenImage(Request, Problems);
  TStandardOutput Out;
  TLongListing Long(Out, Problems);
  TPathFilter Filter(Long, Request.Paths, false);
  // Without paths the filter passes everything on, at a call per entry.
  Opened.FileSystem->Walk(Request.Paths.empty() ? static_cast<TEntrySink&>(Long) : Filter);
  Long.Finish();
  return Problems.ExitCode(ReportMissing(Filter.Missing()));
}

int RunJson(const TRequest& Request) {
  TProblemLines Problems;
  TStandardOutput Out;
  // Made first, so that problems met while opening are in the summary too.
  TJsonListing Json(Out, Problems);
  // The sink here is Json, not Problems as in the other modes.
  TOpened Opened = OpenImage(Request, Json);
  TPathFilter Filter(Json, Request.Paths, false);
  Opened.FileSystem->Walk(Request.Paths.empty() ? static_cast<TEntrySink&>(Json) : Filter);
  const TVolumeInfo Info = Opened.FileSystem->Volume();
  TJsonVolume Volume;
  Volume.Label = Info.Label;
  Volume.Format = Info.Format;
  // Taken from the file system that was opened rather than from Request.Names, which may say no
  // more than Auto.
  Volume.Names = NamespaceName(Info.Namespace);
  Volume.Layout = Opened.Disc->Volume().Layout();
  Volume.BlockSize = Info.BlockSize;
  Volume.Blocks = Info.Blocks;
  // Comes after the walk because it ends the output with the summary line.
  Json.Finish(Volume);
  return Problems.ExitCode(ReportMissing(Filter.Missing()));
}

int RunCat(const TRequest& Request) {
  TProblemLines Problems;
  TOpened Opened = OpenImage(Request, Problems);
  // RunModes lets --cat through only with exactly one path, which is what makes front() valid here
  // and lets the whole of Request.Paths be reported as missing below.
  const auto Found = FindEntry(*Opened.FileSystem, Request.Paths.front(), Problems);
  if (!Found) return ReportMissing(Request.Paths);
  const TEntry& Entry = Found->Get();
  if (Entry.Kind != TKind::File) {
    std::string Line = "isotree: ";
    AppendShownText(Line, Entry.Path);
    Line.append(Entry.Kind == TKind::Directory ? ": not a file, but a directory\n"
                : Entry.Kind == TKind::Symlink ? ": not a file, but a symbolic link\n"
                                               : ": not a file, but a device, pipe or socket\n");
    Say(Line);
    return kExitIncomplete;
  }
  TStandardOutput Out;
  const uint64_t Written = CatEntry(*Opened.FileSystem, Entry, Out, Problems);
  // A file cut short still has its available bytes written, but the run doesn't count as done: 800
  // bytes written of an entry of 1000 give kExitIncomplete even if no error was reported.
  return Problems.ExitCode(Written == Entry.Size ? kExitDone : kExitIncomplete);
}

// Rounds down: 1572864 bytes, one and a half MiB, show as "1 MiB", and anything below 1048576 as
// "0 MiB".
std::string MiB(uint64_t Bytes) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  return std::to_string(Bytes / kMiB) + " MiB";
}

int RunExtract(const TRequest& Request) {
  TProblemLines Problems;
  TOpened Opened = OpenImage(Request, Problems);
  // Opened after the image, so an image that can't be read ends the run before the output folder
  // is touched.
  auto Tree = TOutputTree::Open(Request.Folder);
  TExtractOptions Options;
  Options.Replace = Request.Force;
  TExtractor Extractor(*Opened.FileSystem, *Tree, Problems, Options);
  // A terminal gets a line that is rewritten a few times a second; a pipe or
  // file gets none of it.
  const bool Progress = StandardErrorIsTerminal();
  // Starting from now rather than from zero holds the first progress line back for 250 ms, so a
  // short extraction shows none.
  auto Last = std::chrono::steady_clock::now();
  size_t Shown = 0;  // the length of the progress line on the terminal
  if (Progress) {
    // The callback refers to Last and Shown in this frame, so it must not be called once this
    // function has returned.
    Extractor.OnProgress = [&Last, &Shown](const TExtractCounts& Counts) {
      constexpr auto kInterval = std::chrono::milliseconds(250);
      const auto Now = std::chrono::steady_clock::now();
      if (Now - Last < kInterval) return;
      Last = Now;
      const std::string Line = std::to_string(Counts.Files) + " files, " +
                               std::to_string(Counts.Folders) + " folders, " + MiB(Counts.Bytes);
      // Shown holds the longest line so far, and a shorter one is padded up to it so that no old
      // characters remain. After a line of 34 characters, one of 32 gets two spaces.
      Shown = std::max(Shown, Line.size());
      Say("\r" + Line + std::string(Shown - Line.size(), ' '));
    };
  }
  TPathFilter Filter(Extractor, Request.Paths, true);
  Opened.FileSystem->Walk(Filter);
  Extractor.Finish();
  // Blanked with spaces: not every Windows console takes escape sequences.
  if (Shown != 0) Say("\r" + std::string(Shown, ' ') + "\r");
  const TExtractCounts& Counts = Extractor.Counts();
  // Called before the test for skipped entries, so that missing paths are named on standard error
  // whichever return is taken.
  const int Missing = ReportMissing(Filter.Missing());
  if (Counts.Skipped != 0) {
    Say("isotree: " + std::to_string(Counts.Skipped) +
        (Counts.Skipped == 1 ? " entry was" : " entries were") +
        " not extracted, or not whole (see above)\n");
    return kExitIncomplete;
  }
  return Problems.ExitCode(Missing);
}

// The report is made whole before it is written: its grade comes from every
// tree, and it is bounded by the number of entries.
int RunAuditMode(const TRequest& Request) {
  std::ostringstream Out;
  std::ostringstream Err;
  // The code is the audit's own grade and goes back unchanged; kExitIncomplete and the other codes
  // of the listing modes are not mixed into it.
  const int Code = RunAudit(Request.Image, Request.Json, Out, Err);
  WriteStandardOutput(Out.str());
  if (!Err.str().empty()) Say(Err.str());
  return Code;
}

int RunInfoMode(const TRequest& Request) {
  const TInfoResult Result = RunInfo(Request.Image, Request.Json, Request.BootFolder, {});
  WriteStandardOutput(Result.Output);
  // Skipped boot images don't hold the report back: it has been written already, and only the exit
  // code changes.
  if (Result.BootImagesSkipped != 0) {
    Say("isotree: " + std::to_string(Result.BootImagesSkipped) +
        " boot image(s) not copied out (see the report)\n");
    return kExitIncomplete;
  }
  return kExitDone;
}

int RunMountMode(const TRequest& Request) {
  TMountOptions Options;
  Options.Image = Request.Image;
  Options.Folder = Request.Folder;
  Options.Names = Request.Names;
  Options.Track = Request.Track;
  Options.Foreground = Request.Foreground;
  // Zero leaves the default in TMountOptions untouched. The value is widened before the shift
  // because 4096 MiB is already 2^32 bytes, which would wrap to 0 in 32 bits.
  if (Request.CacheMiB != 0) Options.CacheBytes = size_t{Request.CacheMiB} << 20;
  return RunMount(Options);
}

// Returns kExitUsage so that a caller can report and leave in one statement.
int Usage(const std::string& Message, std::string_view Usage) {
  Say("isotree: " + Message + "\n");
  Say(Usage);
  return kExitUsage;
}

}  // namespace

// Needs at least the program's name, an option and one argument more. The search stops at "--",
// after which everything is an operand: in "isotree -- --json" the last word is a file name.
bool AsksForMode(int argc, const char* const* argv) {
  if (argc < 3) return false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view Arg = argv[i];
    if (Arg == "--") return false;
    if (IsModeOption(Arg)) return true;
  }
  return false;
}

std::string ModesHelp() {
  std::string Text =
      "\nModes: they never wait for Enter, write data to standard output and messages to\n"
      "standard error. A PATH from the image's root (/boot/grub) limits the work to that\n"
      "entry and what lies below it.\n";
  // The modes come from the table, while the options that go with them and the exit codes are
  // written out by hand below and have to be kept in step with RunModes.
  for (const TCommand& Command : kCommands) {
    Text.append("  ").append(Command.Shown).append("\n      ").append(Command.Help);
    Text.append("\n      e.g. ").append(Command.Example).append("\n");
  }
  Text.append(
      "  --force        with --extract: replace what is already there\n"
      "  --names=WHICH  the names to read: auto (the default: UDF, Rock Ridge, Joliet, then\n"
      "                 the plain ISO 9660 names), udf, rockridge, joliet or iso\n"
      "  --track=N      the track to read from a cue sheet, CHD, Nero, Alcohol or CloneCD\n"
      "                 file (default: the first data track)\n"
      "Exit codes: 0 done; 1 an error ended the run; 2 the command line was not understood;\n"
      "3 done, but something was left out (reported on standard error). --audit exits\n"
      "with its grade instead (0, 1, 2) or 3 when the image cannot be read; a command line\n"
      "not understood is 2 there too, but then no report is written to standard output.\n");
  return Text;
}

int RunModes(int argc, const char* const* argv, std::string_view kClassicUsage) {
  CLI::App App("isotree", "isotree");
  // Called without a name, this removes the --help option that CLI11 adds by itself.
  App.set_help_flag();
  // A PATH such as /boot/grub is an operand, not a Windows-style /option.
  App.allow_windows_style_options(false);
  // One flag per row of kCommands. The slot for --extract is never set, because that option takes
  // a value and is recognised by its folder instead. CLI11 writes through references to these
  // variables, so they must outlive the parse.
  bool Modes[std::size(kCommands)] = {};
  TRequest Request;
  std::vector<std::string> Paths;
  std::string Names = "auto";
  for (size_t i = 0; i < std::size(kCommands); ++i) {
    const TCommand& Command = kCommands[i];
    if (Command.Mode == TMode::Extract) {
      App.add_option(std::string(Command.Options), Request.Folder)->type_name("DIR");
    } else {
      App.add_flag(std::string(Command.Options), Modes[i]);
    }
  }
  App.add_flag("--force", Request.Force);
  App.add_flag("-f,--foreground", Request.Foreground);
  // The range starts at 1, which keeps 0 free to mean that the option was not given. The same
  // holds for --track.
  App.add_option("--cache", Request.CacheMiB)->check(CLI::Range(1u, 65536u))->type_name("MIB");
  App.add_option("--extract-boot", Request.BootFolder)->type_name("DIR");
  std::vector<std::string> NameList;
  for (const TNameOption& Option : kNameOptions)
    NameList.emplace_back(Option.Name);
  App.add_option("--names", Names)->check(CLI::IsMember(NameList));
  // Cue sheets allow tracks 1 to 99; other containers number theirs alike.
  App.add_option("--track", Request.Track)->check(CLI::Range(1u, 99u))->type_name("N");
  // Operands are filled in the order they are registered: the first goes to IMAGE and the rest to
  // PATH, so these two lines can't change places.
  App.add_option("IMAGE", Request.Image)->required();
  App.add_option("PATH", Paths);
  try {
    App.parse(argc, argv);
  } catch (const CLI::ParseError& E) {
    return Usage(E.what(), kClassicUsage);
  }
  size_t Chosen = 0;
  for (size_t i = 0; i < std::size(kCommands); ++i) {
    if (kCommands[i].Mode == TMode::Extract ? !Request.Folder.empty() : Modes[i]) {
      Request.Mode = kCommands[i].Mode;
      ++Chosen;
    }
  }
  // With --audit and --info, --json chooses the report's form rather than a mode.
  bool AuditAsked = false;
  bool InfoAsked = false;
  bool JsonAsked = false;
  for (size_t i = 0; i < std::size(kCommands); ++i) {
    if (kCommands[i].Mode == TMode::Audit) AuditAsked = Modes[i];
    if (kCommands[i].Mode == TMode::Info) InfoAsked = Modes[i];
    if (kCommands[i].Mode == TMode::Json) JsonAsked = Modes[i];
  }
  // "--info --json" counted two modes; taking one off leaves 1, which passes the check below.
  // "--audit --info --json" goes from 3 to 2 and is still refused. Mode is set again here so that
  // it doesn't depend on which row came last in the table.
  if ((AuditAsked || InfoAsked) && JsonAsked) {
    --Chosen;
    Request.Mode = AuditAsked ? TMode::Audit : TMode::Info;
    Request.Json = true;
  }
  // Refuses no mode as well as several. The checks that follow rely on this, since with several
  // modes Request.Mode would merely be the last one found.
  if (Chosen != 1)
    return Usage("choose one of --long, --json, --cat, --extract, --audit, --info and --mount",
                 kClassicUsage);
  if ((Request.Foreground || Request.CacheMiB != 0) && Request.Mode != TMode::Mount)
    return Usage("-f and --cache go with --mount", kClassicUsage);
  // Has to precede the loop that normalises Paths: a mount point such as "../mnt" is valid, but as
  // a PATH it would be refused for its "..".
  if (Request.Mode == TMode::Mount) {
    if (Paths.size() != 1) return Usage("--mount takes IMAGE and DIR", kClassicUsage);
    // The folder is a path of this system, not of the image.
    Request.Folder = Paths.front();
    Paths.clear();
  }
  if (Request.Track != 0 && (Request.Mode == TMode::Audit || Request.Mode == TMode::Info))
    return Usage("--track goes with --long, --json, --cat and --extract", kClassicUsage);
  if (!Request.BootFolder.empty() && Request.Mode != TMode::Info)
    return Usage("--extract-boot goes with --info", kClassicUsage);
  // Names is compared with its default, so an explicit --names=auto can't be told from none and is
  // accepted.
  if (Request.Mode == TMode::Info && (!Paths.empty() || Names != "auto"))
    return Usage("--info takes no PATH and no --names: it describes the whole image",
                 kClassicUsage);
  if (Request.Mode == TMode::Audit && !Paths.empty())
    return Usage("--audit takes no PATH: it compares whole trees", kClassicUsage);
  if (Request.Mode == TMode::Audit && Names != "auto")
    return Usage("--names does not go with --audit: it reads every tree", kClassicUsage);
  if (Request.Force && Request.Mode != TMode::Extract)
    return Usage("--force goes with --extract", kClassicUsage);
  if (Request.Mode == TMode::Cat && Paths.size() != 1)
    return Usage("--cat takes one PATH", kClassicUsage);
  // One row is sure to match, because the parser admits only names from this table and the default
  // is among them.
  for (const TNameOption& Option : kNameOptions)
    if (Option.Name == Names) Request.Names = Option.Choice;
  for (const std::string& Path : Paths) {
    // The modes receive normalised paths only; the first path that can't be normalised ends the
    // run with a usage error.
    auto Normal = NormalPath(Path);
    if (!Normal) return Usage("a PATH may not hold \".\" or \"..\": " + Path, kClassicUsage);
    Request.Paths.push_back(std::move(*Normal));
  }
  for (const TCommand& Command : kCommands)
    if (Command.Mode == Request.Mode) return Command.Run(Request);
  // Only a mode without a row in kCommands would lead here, and the mode was itself taken from a
  // row.
  return kExitUsage;
}

}  // namespace isotree
