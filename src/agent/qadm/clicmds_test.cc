// The start-up command file: its text for the deployment shapes, and a
// stand-in started on it holding what the agent had loaded live.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "agent/certs/testcert_test.h"
#include "agent/naming.h"
#include "agent/qadm/qadm.h"
#include "agent/qadm/testutil_test.h"
#include "agent/qadm/tls.h"

extern char** environ;

namespace quorel::agent::qadm {
namespace {

using testing::Driver;
using testing::ReadFile;
using testing::WriteFile;

// Label and directory default to empty, which gives an unlabelled file directly in the group
// directory.
ds::FileVersion File(int64_t id, int64_t version, std::string name, std::string sha, std::string label = "",
                     std::string dir = "") {
  ds::FileVersion f;
  f.FileID = id;
  f.Version = version;
  f.Name = std::move(name);
  f.SHA = std::move(sha);
  f.Label = std::move(label);
  f.Dir = std::move(dir);
  return f;
}

// The main file is fixed as main.qcl, so the arguments alone decide the names: Group(7, 12, "m7")
// becomes program qg7_m7_12 with label label-7.
ds::QCLDeploy Group(int64_t id, int64_t reloads, std::string sha) {
  ds::QCLDeploy d;
  d.QCLGroupID = id;
  d.Reloads = reloads;
  d.MainQCL = File(1, 1, "main.qcl", std::move(sha));
  return d;
}

class CLICmds : public Driver {
 protected:
  // Writes the file for what the stand-in holds now, starts the stand-in
  // program on it and compares what the two hold.
  void restartOnTheFile(std::vector<ds::QCLDeploy>& list, const ds::FileVersion& root, const TLS& plan);

  // The text with the base and common directories and the default
  // program's digest written as <base>, <common> and <tmp>.
  std::string generate(std::vector<ds::QCLDeploy>& list, bool tls, const ds::FileVersion& root, const TLS& plan) {
    // The generator sorts list in place, so callers see their vector reordered afterwards.
    auto text = q_.GenerateCLICmds(base_, common_, list, tls, root, plan);
    EXPECT_TRUE(text) << text.error().Text();
    if (!text) return "";
    return masked(*text);
  }

  // Replaces the common directory before the base: if common lay below base, masking base first
  // would change its front and it would no longer be found.
  std::string masked(std::string s) const {
    auto replace = [&s](const std::string& from, const std::string& to) {
      // An empty search string would be found at position 0 forever, hence the guard. The search
      // restarts from the front after each replacement, so the replacement must not contain the
      // text it stands for.
      for (size_t p; !from.empty() && (p = s.find(from)) != std::string::npos;) s.replace(p, from.size(), to);
    };
    replace(common_, "<common>");
    replace(base_, "<base>");
    replace(q_.DefaultQCLSHA(), "<tmp>");
    return s;
  }
};

TEST_F(CLICmds, TextForDeploymentShapes) {
  // Digest and version make up the root program's name, here root_r00t_4.
  ds::FileVersion root;
  root.SHA = "r00t";
  root.Version = 4;
  TLS plan;
  // The generator reads just the third field, the command, and keeps the order of the list; the
  // group numbers 3, 7 and 0 do not affect the text.
  plan.Loads = {{3, "domain_certificate_qg3_a", "domain_certificate_qg3_a /c/a -i a.example -k /c/ka"},
                {7, "domain_certificate_qg7_b", "domain_certificate_qg7_b /c/b -i b.example"},
                {0, "base_url_certificate_c", "base_url_certificate_c /c/c -i agent.example"}};

  // The flags choose the arguments: without withRoot an empty file record is passed, and without
  // withPlan an empty plan.
  struct Case {
    std::string name;
    std::vector<ds::QCLDeploy> list;
    bool tls = false;
    bool withRoot = false;
    bool withPlan = false;
    std::string want;
  };
  ds::QCLDeploy g7 = Group(7, 12, "m7");
  ds::QCLDeploy g3 = Group(3, 11, "m3");
  // The directory starts with a slash, yet the file must still end up below the group, as
  // <base>/3/src/main.qcl.
  g3.MainQCL.Dir = "/src";
  // The expected name carries eff3 and not m3, which proves that the effective digest is the one
  // used.
  g3.SetMainEffectiveSHA("eff3");
  // Two root groups compete. Group 2 must leave no trace in the text, and neither may the regular
  // group 3 beside them.
  ds::QCLDeploy r2 = Group(2, 5, "m2");
  r2.Root = true;
  ds::QCLDeploy r9 = Group(9, 6, "m9");
  r9.Root = true;
  r9.MainQCL.Dir = "/qcl";
  // Sorted by descending file id the order is 3, 2, 1. File 3 has no label and is skipped, so the
  // lines for b come before those for a.
  r9.Includes = std::vector<ds::FileVersion>{File(1, 1, "one.qcl", "i1", "a", "lib"), File(3, 1, "three.qcl", "i3"),
                                             File(2, 1, "two.qcl", "i2", "b")};

  // Lists are given out of order on purpose, such as {g7, g3}, so that the expected text also
  // proves the sort by group id.
  const std::vector<Case> cases = {
      {"nothing deployed", {}, false, false, false,
       "qcl.load_files -p <common> temp_root_<tmp> <base>/temp_root\n"
       "qcl.use temp_root_<tmp>\n"},
      {"groups and the root program", {g7, g3}, false, true, false,
       "qcl.load_files -p <base>/3:<common> qg3_eff3_11 <base>/3/src/main.qcl\n"
       "qcl.label label-3 qg3_eff3_11\n"
       "qcl.load_files -p <base>/7:<common> qg7_m7_12 <base>/7/main.qcl\n"
       "qcl.label label-7 qg7_m7_12\n"
       "qcl.load_files -p <common> root_r00t_4 <base>/root.qcl\n"
       "qcl.use root_r00t_4\n"
       "qcl.load_files -p <common> temp_root_<tmp> <base>/temp_root\n"},
      {"groups without a root program activate nothing", {g7}, false, false, false,
       "qcl.load_files -p <base>/7:<common> qg7_m7_12 <base>/7/main.qcl\n"
       "qcl.label label-7 qg7_m7_12\n"
       "qcl.load_files -p <common> temp_root_<tmp> <base>/temp_root\n"},
      {"the root group with the highest id, labelled includes first", {r9, g3, r2}, false, true, false,
       "qcl.load_files -p <base>/9:<common> qg9_i2_6 <base>/9/two.qcl\n"
       "qcl.label b qg9_i2_6\n"
       "qcl.load_files -p <base>/9:<common> qg9_i1_6 <base>/9/lib/one.qcl\n"
       "qcl.label a qg9_i1_6\n"
       "qcl.load_files -p <base>/9:<common> qg9_m9_6 <base>/9/qcl/main.qcl\n"
       "qcl.use qg9_m9_6\n"
       "qcl.load_files -p <common> temp_root_<tmp> <base>/temp_root\n"},
      {"certificates without reloading", {g7}, false, true, true,
       "qcl.load_files -p <base>/7:<common> qg7_m7_12 <base>/7/main.qcl\n"
       "qcl.label label-7 qg7_m7_12\n"
       "qcl.load_files -p <common> root_r00t_4 <base>/root.qcl\n"
       "qcl.use root_r00t_4\n"
       "qcl.load_files -p <common> temp_root_<tmp> <base>/temp_root\n"},
      {"certificates after the programs", {g7}, true, true, true,
       "qcl.load_files -p <base>/7:<common> qg7_m7_12 <base>/7/main.qcl\n"
       "qcl.label label-7 qg7_m7_12\n"
       "qcl.load_files -p <common> root_r00t_4 <base>/root.qcl\n"
       "qcl.use root_r00t_4\n"
       "socket.close\n"
       "start\n"
       "tls.cert.load domain_certificate_qg3_a /c/a -i a.example -k /c/ka\n"
       "tls.cert.load domain_certificate_qg7_b /c/b -i b.example\n"
       "tls.cert.load base_url_certificate_c /c/c -i agent.example\n"
       "tls.cert.commit\n"
       "socket.open\n"
       "qcl.load_files -p <common> temp_root_<tmp> <base>/temp_root\n"},
      {"reloading but no certificates", {g7}, true, false, false,
       "qcl.load_files -p <base>/7:<common> qg7_m7_12 <base>/7/main.qcl\n"
       "qcl.label label-7 qg7_m7_12\n"
       "qcl.load_files -p <common> temp_root_<tmp> <base>/temp_root\n"},
  };
  // Each case is copied because generate sorts its list, which the const table would not allow.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(generate(c.list, c.tls, c.withRoot ? root : ds::FileVersion{}, c.withPlan ? plan : TLS{}), c.want);
  }
  EXPECT_TRUE(commands().empty()) << "nothing is sent to the cache server";
}

TEST_F(CLICmds, SortsTheCallersRecords) {
  ds::QCLDeploy a = Group(9, 1, "m9");
  // File id 3 appears twice, with versions 1 and 2, so the tie on the id has to be broken by the
  // higher version: "d" before "c".
  a.Includes = std::vector<ds::FileVersion>{File(1, 1, "a", "s"), File(3, 1, "c", "s"), File(2, 1, "b", "s"),
                                            File(3, 2, "d", "s")};
  // The ids 5, 9, 7 must come back as 9, 7, 5; checking the first and the last is enough to show
  // the direction.
  a.Domains = std::vector<ds::Domain>(3);
  (*a.Domains)[0].ID = 5;
  (*a.Domains)[1].ID = 9;
  (*a.Domains)[2].ID = 7;
  std::vector<ds::QCLDeploy> list = {a, Group(4, 1, "m4")};
  // The text is ignored here, as just the effect on the caller's vector matters.
  generate(list, false, {}, {});
  // This stops the test on a wrong group order, since the checks below expect group 9 and its
  // lists at index 1.
  ASSERT_EQ(list[0].QCLGroupID, 4);
  std::vector<std::string> names;
  for (const auto& f : *list[1].Includes) names.push_back(f.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"d", "c", "b", "a"}));
  EXPECT_EQ((*list[1].Domains)[0].ID, 9);
  EXPECT_EQ((*list[1].Domains)[2].ID, 5);
}

TEST_F(CLICmds, RefusesValuesALineCannotHold) {
  struct Case {
    std::string name;
    // Changes one value of an otherwise valid group or plan, so that the error can come from that
    // value alone.
    std::function<void(ds::QCLDeploy&, TLS&)> spoil;
    std::string error;
  };
  // Each error is the beginning of the expected text. Its prefix also tells which step refused:
  // the load line, an include, the root's main program or a certificate.
  const std::vector<Case> cases = {
      {"main file outside the group", [](ds::QCLDeploy& d, TLS&) { d.MainQCL.Dir = "../../etc"; },
       "failed to execute template for load qcl, file \"main.qcl\" (dir \"../../etc\") leaves the group directory"},
      {"digest with a line break", [](ds::QCLDeploy& d, TLS&) { d.MainQCL.SHA = "x\nqcl.use evil"; },
       "failed to execute template for load qcl, refusing file digest"},
      {"include label with a blank",
       [](ds::QCLDeploy& d, TLS&) {
         // Labels of includes are read just for a root deployment, so the group has to become one
         // to reach that check.
         d.Root = true;
         d.Includes = std::vector<ds::FileVersion>{File(1, 1, "i.qcl", "s", "a b")};
       },
       "failed to get name for QCL, refusing include label \"a b\""},
      {"root main file with a blank",
       [](ds::QCLDeploy& d, TLS&) {
         // As a regular group the same name would be refused while building the load line, with a
         // different prefix.
         d.Root = true;
         d.MainQCL.Name = "main file.qcl";
       },
       "failed to get name for mainQCL, refusing file path"},
      {"certificate load with a line break",
       [](ds::QCLDeploy&, TLS& t) { t.Loads = {{1, "h", "h /c\nqcl.use evil"}}; },
       "refusing certificate load"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ds::QCLDeploy> list = {Group(5, 1, "m5")};
    TLS plan;
    c.spoil(list[0], plan);
    // Certificates are switched on for all cases, but the lines for them are written just when the
    // plan has loads, so the other cases are unaffected.
    auto text = q_.GenerateCLICmds(base_, common_, list, true, {}, plan);
    // Ends the test if text was produced, because the next line reads the error.
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().Text().starts_with(c.error)) << text.error().Text();
  }
}

TEST_F(CLICmds, DefaultProgramThatCannotBeWrittenLosesOnlyItsLines) {
  // A directory where the default program's file belongs makes writing it fail.
  std::filesystem::create_directories(base_ + "/temp_root");
  std::vector<ds::QCLDeploy> list = {Group(7, 12, "m7")};
  EXPECT_EQ(generate(list, false, {}, {}),
            "qcl.load_files -p <base>/7:<common> qg7_m7_12 <base>/7/main.qcl\n"
            "qcl.label label-7 qg7_m7_12\n");
  // Counted after a single run, so exactly one warning is due; the second run below logs its own.
  EXPECT_EQ(testing::CountLogs(log::kWarning, "failed to generate output for temp QCL for the CLI file, "), 1);
  // With no deployment and no default program there are no lines at all, and the text is a single
  // line end rather than empty.
  list.clear();
  EXPECT_EQ(generate(list, false, {}, {}), "\n");
}

// The stand-in program started with -I; stopped with SIGTERM at the end.
class Quoreld {
 public:
  // Starts the program and waits for its first line. Failures are not reported here: Port() stays
  // 0, and Output() holds whatever was read, for the caller's assertion.
  explicit Quoreld(const std::string& cliFile, const std::string& secretFile) {
    int fds[2];
    // The close-on-exec flag keeps the pipe's own descriptors out of the child; the copies made by
    // dup2 below do not carry the flag and stay open there.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // Port 0 lets the system choose a free port, which is why it has to be read back from the
    // output.
    const std::vector<std::string> args = {QUOREL_SIM_QUORELD_BIN, "-T", "127.0.0.1:0", "-S", secretFile, "-I",
                                           cliFile};
    // The pointers refer into args, which therefore has to live until posix_spawn returns. The
    // cast is needed because the call takes non-const strings.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Output and error output share the pipe, so a complaint on either one ends up in the first
    // line.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    // On failure pid_ goes back to -1, which skips the read loop and keeps the destructor from
    // signalling anything.
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    // The parent's write end is closed next; while it stayed open, a child that exits without a
    // line would not show as end of file.
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // Its first line names the port, once the command file ran; anything
    // else is its complaint.
    std::string line;
    char c;
    // The limit of 30000 milliseconds applies to each byte. Reading also ends at the line end, at
    // end of file or on an error, so a silent child cannot block the test for good.
    pollfd p{fds[0], POLLIN, 0};
    while (pid_ > 0 && ::poll(&p, 1, 30000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    output_ = line;
    if (line.starts_with("admin: 127.0.0.1:")) port_ = std::stoi(line.substr(17));
  }
  ~Quoreld() {
    // A pid of -1 must not reach kill, where it would address every process the test may signal.
    // After the signal, waitpid collects the child so that no zombie remains.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  int Port() const { return port_; }
  const std::string& Output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string output_;
};

// Programs, labels with their targets, the active one and the certificates,
// as the driver reads them from a cache server.
std::vector<std::string> Holdings(qAdm& q) {
  std::vector<std::string> out;
  auto list = q.QCLList();
  EXPECT_FALSE(list.Err);
  // A label is written as "label->target" and a program as "name status", so a wrong target or a
  // different active program shows up as a difference.
  for (const auto& e : list.QCLs) out.push_back(e.Label ? e.Name + "->" + e.QCLName : e.Name + " " + e.Status);
  auto certs = q.TLSList("", false);
  EXPECT_TRUE(certs);
  if (certs)
    for (const auto& c : *certs) out.push_back("cert " + c.ID + " " + c.Name);
  // Sorting makes the comparison independent of the order in which each server lists its entries.
  std::sort(out.begin(), out.end());
  return out;
}

void CLICmds::restartOnTheFile(std::vector<ds::QCLDeploy>& list, const ds::FileVersion& root, const TLS& plan) {
  // Certificates are switched on, but a plan without loads still adds no certificate lines.
  auto text = q_.GenerateCLICmds(base_, common_, list, true, root, plan);
  ASSERT_TRUE(text) << text.error().Text();
  WriteFile(base_ + "/cmds-current.cli", *text);
  // The secret has to be on disk before the start, since the program gets its path as an argument,
  // and the second driver signs in with the same value.
  WriteFile(base_ + "/secret", testing::kSecret);
  const auto before = Holdings(q_);

  Quoreld restarted(base_ + "/cmds-current.cli", base_ + "/secret");
  // Port 0 means the start failed, and the program's own first line then becomes the failure
  // message.
  ASSERT_GT(restarted.Port(), 0) << restarted.Output();
  qAdm q2;
  ASSERT_FALSE(q2.Setup(base_, "127.0.0.1", testing::kSecret, restarted.Port()));
  EXPECT_EQ(Holdings(q2), before);
  // Running is expected of both restart tests, although just the one with certificates has a
  // "start" line in its file.
  EXPECT_EQ(q2.QuorelState(), "running");
}

TEST_F(CLICmds, StandInStartedOnTheFileHoldsTheSameState) {
  // Live: a regular group, the root program active, the default program
  // and a certificate.
  const std::string g7 = base_ + "/7";
  // The programs have to exist as real files, because both the live loads and the restarted
  // program read them from the same paths.
  WriteFile(g7 + "/main.qcl", "qcl 4.1;\n");
  WriteFile(base_ + "/root.qcl", "qcl 4.1;\ninclude \"traffic_router_health.qcl\";\n");
  ds::QCLDeploy d7 = Group(7, 12, "m7");
  ASSERT_FALSE(q_.LoadQCL(common_, g7, d7));
  ASSERT_FALSE(q_.LabelQCL(d7));
  ds::FileVersion root;
  root.SHA = "r00t";
  root.Version = 4;
  ASSERT_FALSE(q_.DeployTempQCL(common_));
  // The name comes from RootQCLName, as in the generator, so live and restarted server can agree
  // on it.
  ASSERT_FALSE(q_.LoadRootQCL(common_, base_ + "/root.qcl", RootQCLName(root).value(), {}));

  const auto cert = agent::testing::MakeCert({.CommonName = "shop.example"});
  WriteFile(base_ + "/c.pem", cert.CertPEM);
  WriteFile(base_ + "/k.pem", cert.KeyPEM);
  TLS plan;
  plan.Active = plan.Commit = true;
  // The command is built by the driver's own function, and the same plan is run live and then
  // written to the file, so both servers get identical certificate loads.
  auto cmd = generateCertLoadCmd("shop.example", "domain_certificate_qg7_abc", base_ + "/c.pem", base_ + "/k.pem",
                                 ds::CertificateTLS{});
  ASSERT_TRUE(cmd) << cmd.error().Text();
  plan.Loads = {{7, "domain_certificate_qg7_abc", *cmd}};
  ASSERT_FALSE(q_.runTLSCommands({}, plan));

  std::vector<ds::QCLDeploy> list = {d7};
  restartOnTheFile(list, root, plan);
}

TEST_F(CLICmds, StandInStartedOnTheFileHoldsTheSameRootGroup) {
  const std::string g9 = base_ + "/9";
  WriteFile(g9 + "/main.qcl", "qcl 4.1;\ninclude \"lib/one.qcl\";\n");
  WriteFile(g9 + "/lib/one.qcl", "sub one {}\n");
  WriteFile(g9 + "/two.qcl", "sub two {}\n");
  ds::QCLDeploy d9 = Group(9, 6, "m9");
  d9.Root = true;
  // One include has a label and one has none, so the restart also covers the skipped kind.
  d9.Includes = std::vector<ds::FileVersion>{File(1, 1, "one.qcl", "i1", "a", "lib"), File(2, 1, "two.qcl", "i2")};
  // Follows the generator's rule: just labelled includes are loaded separately. Loading the other
  // one live would leave a program that the file does not mention.
  for (const auto& inc : *d9.Includes)
    if (!inc.Label.empty()) { ASSERT_FALSE(q_.LoadAndLabelIncludeQCL(common_, g9, QCLName(inc, d9).value(), inc, d9)); }
  ASSERT_FALSE(q_.LoadQCL(common_, g9, d9));
  // The main program is activated explicitly, which matches the "qcl.use" line the file ends its
  // root lines with.
  ASSERT_FALSE(q_.UseQCL(QCLName(d9).value()));
  // The default program is written and then loaded by a direct command without being activated, as
  // the file does when a deployment exists. It has to carry the driver's default name, or the two
  // holdings would differ.
  ASSERT_FALSE(q_.CreateTmpQCL(false));
  ASSERT_EQ(srv_->Run("qcl.load_files -p " + common_ + " " + q_.DefaultQCLName() + " " + base_ + "/temp_root").status,
            200);
  std::vector<ds::QCLDeploy> list = {d9};
  // No root file and no plan are passed: the root group alone supplies the active program.
  restartOnTheFile(list, {}, {});
}

}  // namespace
}  // namespace quorel::agent::qadm
