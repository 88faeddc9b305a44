// Certificate entries, hash ids, PEM files and the errors of a pass.
#include "agent/certs/entries.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

#include "agent/certs/testcert_test.h"
#include "agent/qadm/testutil_test.h"
#include "args/registry.h"
#include "args/value.h"
#include "file/file.h"

namespace quorel::agent::certs {
namespace {

using qadm::testing::CountLogs;
using qadm::testing::ReadFile;
using qadm::testing::WriteFile;
using testing::CertSpec;
using testing::MakeCert;

// Hash ids are a contract with every certificate already loaded: a changed
// byte in the hashed JSON discards and reloads all of them after an upgrade.
TEST(CertHashID, Golden) {
  // The prefix stays readable in front of 64 hex digits, so these literals break when the prefix
  // handling, a field name, the field order or the escaping of the hashed JSON changes.
  EXPECT_EQ(CertHashID("domain_certificate_qg3_", "shop.example", "abc", "abc", ""),
            "domain_certificate_qg3_dd774a153927d7866999ca8b90c788021905a05efedee934a4ee8570d582f959");
  // HTML-safe escapes, U+2028 escaped, invalid UTF-8 as U+FFFD:
  // {"sni":"a\u003cb\u003e\u0026\u2028\ufffd.example","certhash":"abc","cpath":"-----BEGIN","pkpath":"k"}
  EXPECT_EQ(CertHashID("p_", "a<b>&\u2028\xff.example", "abc", "-----BEGIN", "k"),
            "p_4a75bd4510fa594c6f88b72131d7c72623937e008293548360d090899873f893");
}

// Gives each test an empty directory of its own, a reset argument registry and reset logs, so that
// expected paths and exact log counts don't depend on which tests ran before.
class Entries : public ::testing::Test {
 protected:
  // Debug level is needed because some expectations count debug lines, such as "created file: ".
  static void SetUpTestSuite() { log::InitNewLogger(std::make_shared<qadm::testing::NullWriter>(), log::kDebug); }
  void SetUp() override {
    qadm::testing::ResetLogs();
    args::Registry::ResetForTest("testhost");
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a pointer to a string literal.
    char tmpl[] = "/tmp/certs-test-XXXXXX";
    // A fatal failure in SetUp makes gtest skip the test body. Otherwise a test would run with an
    // empty dir_ and write to paths such as /certificates at the root.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A Database record for the certificate.
  static ds::CertificateTLS Database(const testing::TestCert& tc, std::vector<std::string> san, bool separate) {
    ds::CertificateTLS c;
    // The number and the name come back in the expectations: "shop(7)" in messages,
    // certificate_7_shop and key_7_shop as file names.
    c.ID = 7;
    c.Name = "shop";
    c.SAN = std::move(san);
    c.SHA = "sha-1";
    c.MinVersion = "TLSv1.2";
    c.MaxVersion = "TLSv1.3";
    // Set independently of the PEM, so a test that finds this value in an entry knows that the
    // expiry came from the record.
    c.NotAfter = ds::Time::FromUnix(2000000000);
    c.LocationType = ds::CertificateLocation::Database;
    ds::DatabaseDetails d;
    // Without a separate key, one PEM text holds both certificate and key and PrivateKey stays
    // empty. Such records lead to an empty keyPath and a load command without -k.
    d.Certificate = separate ? tc.CertPEM : tc.CertPEM + tc.KeyPEM;
    if (separate) d.PrivateKey = tc.KeyPEM;
    d.SeparatePrivateKey = separate;
    c.LocationDetails.Details = d;
    return c;
  }

  std::string dir_;
};

// Runs one record per case through generateCertEntries and checks the whole result: the names
// served, the hash ids, the files on disk and the text of the load command.
TEST_F(Entries, ByLocationType) {
  const auto tc = MakeCert({.CommonName = "shop.example", .DNSNames = {"shop.example", "*.w.example"}});
  const std::string certs = dir_ + "/certificates";

  struct Case {
    const char* what;
    ds::CertificateTLS rec;
    std::string sni;
    std::vector<std::string> wantSNIs;
    // True where the key has a file of its own. It then decides the expected key path, the content
    // of both files and the -k option.
    bool wantKey = false;
  };
  auto loadAll = Database(tc, {"shop.example", "www.shop.example"}, false);
  // With this flag the SANs decide which names are loaded, and the requested SNI no longer
  // matters: asking for other.example still gives entries for both SANs.
  loadAll.LoadAllSANs = true;
  ds::CertificateTLS acme = Database(tc, {"shop.example"}, true);
  {
    ds::DatabaseACMEDetails d;
    d.Certificate = tc.CertPEM;
    d.PrivateKey = tc.KeyPEM;
    d.SeparatePrivateKey = true;
    d.Valid = true;
    acme.LocationType = ds::CertificateLocation::AcmeDB;
    // Replaces the Database details held by the copied record. Its SAN, SHA and expiry stay as
    // they were, so only the location type and the details differ from the database cases.
    acme.LocationDetails.Details = d;
  }
  ds::CertificateTLS acmeInvalid = acme;
  // std::get throws when another alternative is held, so the copy has to be taken after the ACME
  // details were set.
  std::get<ds::DatabaseACMEDetails>(acmeInvalid.LocationDetails.Details).Valid = false;

  // A wildcard stands for exactly one label: "*.w.example" serves a.w.example, but neither
  // w.example with no label in its place nor a.b.w.example with two.
  const Case cases[] = {
      {"database, key in the certificate file", Database(tc, {"shop.example"}, false), "shop.example",
       {"shop.example"}},
      {"database, separate key", Database(tc, {"shop.example"}, true), "shop.example", {"shop.example"}, true},
      {"load all SANs, whatever was requested", loadAll, "other.example", {"shop.example", "www.shop.example"}},
      {"wildcard SAN serves one label", Database(tc, {"*.w.example"}, false), "a.w.example", {"a.w.example"}},
      {"wildcard SAN: not the parent name", Database(tc, {"*.w.example"}, false), "w.example", {}},
      {"wildcard SAN: not two labels", Database(tc, {"*.w.example"}, false), "a.b.w.example", {}},
      {"SNI not among the SANs", Database(tc, {"shop.example"}, false), "other.example", {}},
      {"ACME-DB valid", acme, "shop.example", {"shop.example"}, true},
      {"ACME-DB not valid", acmeInvalid, "shop.example", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share ID and name and so the same file names. Leftovers of an earlier case would
    // also break the check that nothing was written.
    std::filesystem::remove_all(certs);
    auto got = generateCertEntries(c.sni, "domain_certificate_qg12_", certs, 12, c.rec);
    // A name that is not served is a success with an empty list, not an error, so this assertion
    // holds for the cases without names too.
    ASSERT_TRUE(got) << got.error().Text();
    std::vector<std::string> snis;
    for (const auto& e : *got) snis.push_back(e.sni);
    EXPECT_EQ(snis, c.wantSNIs);
    for (const auto& e : *got) {
      EXPECT_TRUE(e.hashID.starts_with("domain_certificate_qg12_")) << e.hashID;
      // "domain_certificate_qg12_" has 24 characters, and the digest adds 64 hex digits.
      EXPECT_EQ(e.hashID.size(), 24u + 64u);
      EXPECT_TRUE(e.expiry.Equal(ds::Time::FromUnix(2000000000)));
      EXPECT_EQ(e.certPath, certs + "/certificate_7_shop");
      EXPECT_EQ(e.keyPath, c.wantKey ? certs + "/key_7_shop" : "");
      // A combined file must hold the certificate followed by the key, a separate one the
      // certificate alone.
      EXPECT_EQ(ReadFile(e.certPath), c.wantKey ? tc.CertPEM : tc.CertPEM + tc.KeyPEM);
      if (c.wantKey) {
        EXPECT_EQ(ReadFile(e.keyPath), tc.KeyPEM);
      }
      EXPECT_EQ(e.loadCommand.QCLGroupID, 12);
      EXPECT_EQ(e.loadCommand.HashID, e.hashID);
      // The parts are the hash id, the certificate path, -i with the server name, -k only for a
      // separate key, and -p with lowest and highest version joined by a comma.
      EXPECT_EQ(e.loadCommand.Command,
                e.hashID + " " + e.certPath + " -i " + e.sni + (c.wantKey ? " -k " + e.keyPath : "") +
                    " -p TLSv1.2,TLSv1.3");
    }
    // Two entries come only from the record that loads all SANs. They share one certificate file,
    // and the server name in the hashed data is what tells their ids apart.
    if (got->size() == 2) {
      EXPECT_NE((*got)[0].hashID, (*got)[1].hashID);
    }
    // The ACME case that is not valid is left out here because it logs another message, which is
    // counted after the loop.
    if (c.wantSNIs.empty() && c.rec.LocationType == ds::CertificateLocation::Database) {
      EXPECT_GE(CountLogs(log::kWarning, "certificate: shop(7), does not contain SNI: " + c.sni), 1);
      EXPECT_FALSE(std::filesystem::exists(certs)) << "nothing written for an SNI it does not serve";
    }
  }
  // The log is not reset between cases, so exactly one line means that only the ACME record with
  // Valid unset was skipped this way.
  EXPECT_EQ(CountLogs(log::kDebug, "Certificate shop(7) not valid, skipping loading into Quorel TLS certificates"), 1);
}

// Legacy creation modes let any user read what is 0644: a private key must
// not be.
TEST_F(Entries, KeysAreNotReadableByOthers) {
  const auto tc = MakeCert({.DNSNames = {"shop.example"}});
  // The expected 0644 depends on the umask: 0666 without the bits of 022. The old value is put
  // back at the end, since the umask belongs to the whole process.
  const mode_t old = ::umask(022);
  file::SetSecureCreatePerms(false);
  auto mode = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Drops the file type bits of st_mode, so that the result can be compared with plain
    // permission values.
    return st.st_mode & 07777;
  };
  const std::string certs = dir_ + "/certificates";

  auto separate = createKeyPair(certs, Database(tc, {"shop.example"}, true));
  ASSERT_TRUE(separate) << separate.error().Text();
  EXPECT_EQ(mode(separate->certPath), 0644u) << "a certificate alone is public";
  EXPECT_EQ(mode(separate->keyPath), 0600u);

  // Another directory is used because the record would give the same certificate_7_shop name and
  // so write over the file checked above.
  auto combined = createKeyPair(dir_ + "/other", Database(tc, {"shop.example"}, false));
  ASSERT_TRUE(combined) << combined.error().Text();
  EXPECT_EQ(mode(combined->certPath), 0600u) << "the key is inside the certificate file";

  // A key left readable by an older agent is written again to get its mode,
  // even with its content unchanged.
  ASSERT_EQ(::chmod(separate->keyPath.c_str(), 0644), 0);
  // The certificate gets the mode it should have anyway, so neither content nor mode gives a
  // reason to write it again, unlike the key.
  ASSERT_EQ(::chmod(separate->certPath.c_str(), 0644), 0);
  struct stat before {};
  ASSERT_EQ(::stat(separate->certPath.c_str(), &before), 0);
  ASSERT_TRUE(createKeyPair(certs, Database(tc, {"shop.example"}, true)));
  EXPECT_EQ(mode(separate->keyPath), 0600u);
  struct stat after {};
  ASSERT_EQ(::stat(separate->certPath.c_str(), &after), 0);
  // Replacing a file by renaming a new one over it gives the path another inode, so an equal
  // number shows that the old file was left in place.
  EXPECT_EQ(after.st_ino, before.st_ino) << "an unchanged certificate is not rewritten";
  ::umask(old);
}

// What a certificate must pass before it is kept: whatever its load command
// would refuse, found without writing a file.
TEST_F(Entries, CheckCertEntries) {
  const auto tc = MakeCert({.DNSNames = {"shop.example"}});
  struct Case {
    const char* what;
    // Turns a usable record into the one under test. It works on a new record in each round, so no
    // change carries over to the next case.
    std::function<void(ds::CertificateTLS&)> change;
    std::string sni;
    std::string wantPrefix;  // empty: passes
  };
  const Case cases[] = {
      {"usable", [](auto&) {}, "shop.example", ""},
      {"versions left empty", [](auto& c) { c.MinVersion = c.MaxVersion = ""; }, "shop.example", ""},
      {"unknown lowest version", [](auto& c) { c.MinVersion = "TLSv1.0"; }, "shop.example",
       "certificate shop(7): unknown TLS version \"TLSv1.0\" (known: TLSv1.1, TLSv1.2, TLSv1.3)"},
      {"unknown version, no SNI to check", [](auto& c) { c.MaxVersion = "SSLv3"; }, "",
       "certificate shop(7): unknown TLS version \"SSLv3\""},
      {"a name that makes a file name with a blank", [](auto& c) { c.Name = "my shop"; }, "shop.example",
       "refusing certificate path "},
      {"a SAN that is no server name, loaded", [](auto& c) {
         // Loading all SANs is what puts this name into use. Without the flag the record would
         // merely not match shop.example, and the check would pass with nothing to load.
         c.LoadAllSANs = true;
         c.SAN = std::vector<std::string>{"shop.example -k /etc/shadow"};
       },
       "shop.example",
       "certificate shop(7): server name \"shop.example -k /etc/shadow\" is not a usable TLS server name"},
      {"not for the SNI: nothing would load", [](auto& c) { c.Name = "my shop"; }, "other.example", ""},
      {"incomplete: skipped, not refused", [](auto& c) { c.NotAfter.reset(); }, "shop.example", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ds::CertificateTLS rec = Database(tc, {"shop.example"}, true);
    c.change(rec);
    // An empty Error means the record may be kept. That covers records that would load nothing for
    // this name and incomplete ones, not just those that would load.
    Error e = checkCertEntries(c.sni, "base_url_certificate_", dir_ + "/base_url_certificate", 0, rec);
    if (c.wantPrefix.empty()) {
      EXPECT_FALSE(e) << e.Text();
    } else {
      ASSERT_TRUE(e);
      // Only the start is compared, because the path message goes on with a directory name that
      // differs in each run.
      EXPECT_TRUE(e.Text().starts_with(c.wantPrefix)) << e.Text();
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/base_url_certificate")) << "a check writes nothing";
}

TEST_F(Entries, HashIDsAreStable) {
  const auto tc = MakeCert({.DNSNames = {"shop.example"}});
  auto rec = Database(tc, {"shop.example"}, true);
  // Gives an empty string after a failed expectation instead of reading an entry that is not
  // there, so the test can go on and report the cause.
  auto id = [&](const ds::CertificateTLS& r, const std::string& dir) {
    auto e = generateCertEntries("shop.example", "p_", dir, 1, r);
    EXPECT_TRUE(e && e->size() == 1);
    return e && e->size() == 1 ? (*e)[0].hashID : std::string();
  };
  const std::string first = id(rec, dir_ + "/a");
  EXPECT_EQ(id(rec, dir_ + "/a"), first);
  EXPECT_EQ(id(rec, dir_ + "/elsewhere"), first) << "the directory is not part of the id";
  // For a database record the stored SHA fills both the certificate hash and the certificate
  // field, and the key field stays empty. The id thus follows the record's digest, not the PEM
  // text or file paths.
  EXPECT_EQ(first, CertHashID("p_", "shop.example", "sha-1", "sha-1", ""));
  rec.SHA = "sha-2";
  // A new digest has to give a new id, since reconciliation compares ids to tell whether the
  // loaded certificate is still the wanted one.
  EXPECT_NE(id(rec, dir_ + "/a"), first);
}

TEST_F(Entries, DiskCertificates) {
  // The validity is given in seconds relative to now, so 7200 leaves two hours, which is ample for
  // the test.
  const auto tc = MakeCert({.CommonName = "x", .DNSNames = {"disk.example", "*.disk.example"}, .NotAfter = 7200});
  const std::string certFile = dir_ + "/in/disk.pem", keyFile = dir_ + "/in/disk.key";
  WriteFile(certFile, tc.CertPEM);
  WriteFile(keyFile, tc.KeyPEM);
  // SHA, SAN and NotAfter stay unset on purpose. A database record without SHA or expiry counts as
  // incomplete, whereas a disk record takes what it needs from the file.
  ds::CertificateTLS rec;
  rec.ID = 9;
  rec.Name = "disk";
  rec.LocationType = ds::CertificateLocation::Disk;
  rec.LocationDetails.Details = ds::DiskDetails{certFile, keyFile, true};

  auto got = generateCertEntries("a.disk.example", "p_", dir_ + "/out", 4, rec);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  // Refers into got, which stays alive and unchanged, so the old id can still be compared after
  // the file has been replaced.
  const certificateEntry& e = (*got)[0];
  EXPECT_EQ(e.certPath, certFile);
  EXPECT_EQ(e.keyPath, keyFile);
  EXPECT_EQ(e.expiry.ToSys(), testing::NotAfterOf(tc.CertPEM)) << "the expiry is the file's";
  // The digest field is empty here and the full PEM texts of certificate and key are hashed
  // instead, which is how a change on disk becomes visible.
  EXPECT_EQ(e.hashID, CertHashID("p_", "a.disk.example", "", tc.CertPEM, tc.KeyPEM));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/out")) << "disk certificates are used where they lie";

  // New content in the file, same record: a new id.
  const auto renewed = MakeCert({.DNSNames = {"disk.example", "*.disk.example"}, .NotAfter = 86400});
  WriteFile(certFile, renewed.CertPEM);
  auto again = generateCertEntries("a.disk.example", "p_", dir_ + "/out", 4, rec);
  ASSERT_TRUE(again && again->size() == 1);
  EXPECT_NE((*again)[0].hashID, e.hashID);

  // An expired certificate still gives its entry: the choice between
  // certificates is made on the expiry.
  WriteFile(certFile, MakeCert({.DNSNames = {"disk.example"}, .NotBefore = -7200, .NotAfter = -3600}).CertPEM);
  // Expiry is no reason for an error at this level. With an error here, prepareTLS would end the
  // pass for all groups because of one expired file.
  auto expired = generateCertEntries("disk.example", "p_", dir_ + "/out", 4, rec);
  ASSERT_TRUE(expired && expired->size() == 1);
  EXPECT_TRUE((*expired)[0].expiry.Before(ds::Time::Now()));

  // A missing file is an error of its own, not an incomplete certificate.
  std::filesystem::remove(certFile);
  auto missing = generateCertEntries("disk.example", "p_", dir_ + "/out", 4, rec);
  ASSERT_FALSE(missing);
  // The difference matters to prepareTLS: an incomplete certificate is skipped and its loaded
  // predecessor kept, while another error ends the pass.
  EXPECT_FALSE(missing.error().Is(errIncompleteCertificate));
  EXPECT_NE(missing.error().Text().find(certFile), std::string::npos) << missing.error().Text();
}

TEST_F(Entries, Failures) {
  const auto tc = MakeCert({.DNSNames = {"shop.example"}});
  struct Case {
    const char* what;
    std::function<void(ds::CertificateTLS&)> change;
    // Whether the error carries errIncompleteCertificate, which callers test with Is() and not by
    // the message text.
    bool incomplete;
    std::string want;
  };
  const Case cases[] = {
      {"no expiry", [](auto& c) { c.NotAfter.reset(); }, true, "incomplete certificate: shop(7) has no expiry"},
      {"no digest", [](auto& c) { c.SHA.clear(); }, true, "incomplete certificate: shop(7) has no SHA"},
      {"no material",
       [](auto& c) { std::get<ds::DatabaseDetails>(c.LocationDetails.Details).Certificate.clear(); },
       true,
       "incomplete certificate: shop(7): certificate is empty"},
      {"no details", [](auto& c) { c.LocationDetails.Details = {}; }, true,
       "incomplete certificate: shop(7): database details not set"},
      {"server name unfit for the CLI",
       [](auto& c) {
         // The parts of a load command are separated by blanks, so a name like this one would
         // bring in a -k option of its own if it were accepted.
         c.SAN = std::vector<std::string>{"shop.example -k /etc/shadow"};
         c.LoadAllSANs = true;
       },
       false,
       "server name \"shop.example -k /etc/shadow\" is not a usable TLS server name"},
      {"unknown TLS version", [](auto& c) { c.MaxVersion = "TLSv9"; }, false, "unknown TLS version \"TLSv9\""},
      {"name that leaves the directory", [](auto& c) { c.Name = "../../etc/x"; }, false,
       "certificate ../../etc/x(7): its name does not make a file name inside"},
      {"name with a blank", [](auto& c) { c.Name = "my shop"; }, false, "it holds a blank"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto rec = Database(tc, {"shop.example"}, false);
    c.change(rec);
    // The same SNI is asked for in every case, so a record that is refused differs from a usable
    // one only by its change.
    auto got = generateCertEntries("shop.example", "p_", dir_ + "/c", 1, rec);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Is(errIncompleteCertificate), c.incomplete);
    EXPECT_NE(got.error().Text().find(c.want), std::string::npos) << got.error().Text();
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/etc"));
}

TEST_F(Entries, FilesWrittenOnlyOnChange) {
  ::umask(022);
  const auto tc = MakeCert({});
  const std::string p = dir_ + "/f.pem";
  // Whole seconds are enough, because the time set by age() lies years before any rewrite during
  // the test.
  auto mtime = [&] {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mtim.tv_sec;
  };
  auto age = [&] {  // an old modification time, so that a rewrite shows
    struct timespec ts[2] = {{1000000000, 0}, {1000000000, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
  };

  // These functions return an Error that is true when something failed, so ASSERT_FALSE stands for
  // success.
  ASSERT_FALSE(createCertOnDisk(p, tc.KeyPEM));
  EXPECT_EQ(ReadFile(p), tc.KeyPEM);
  struct stat st {};
  ::stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "the creation mode: the cache server reads the key";
  EXPECT_EQ(CountLogs(log::kDebug, "created file: " + p), 1);

  age();
  ASSERT_FALSE(createCertOnDisk(p, tc.KeyPEM));
  EXPECT_EQ(mtime(), 1000000000) << "same content: not rewritten";
  // The count is still 1 from the first write: the second call neither touched the file nor logged
  // a creation.
  EXPECT_EQ(CountLogs(log::kDebug, "created file: " + p), 1);

  // Non-PEM text never replaces a PEM file...
  ASSERT_FALSE(createCertOnDisk(p, "garbage"));
  EXPECT_EQ(ReadFile(p), tc.KeyPEM);
  EXPECT_EQ(CountLogs(log::kWarning, "keeping valid PEM file " + p + ": refusing to overwrite it with non-PEM content"),
            1);
  // ...but replaces a file without PEM, and PEM replaces anything.
  WriteFile(p, "old junk");
  // Only existing PEM content is protected. Junk may replace junk, and the step after this shows
  // PEM replacing junk.
  ASSERT_FALSE(createCertOnDisk(p, "new junk"));
  EXPECT_EQ(ReadFile(p), "new junk");
  ASSERT_FALSE(createCertOnDisk(p, tc.CertPEM));
  EXPECT_EQ(ReadFile(p), tc.CertPEM);

  // A path that cannot be hashed is an error.
  std::filesystem::create_directories(dir_ + "/d.pem");
  // A directory stands where the file should be, so there is no content to compare with.
  EXPECT_TRUE(doCreateOnDisk(dir_ + "/d.pem", tc.CertPEM));
  // doCreateOnDisk does not make the parent directory, so the failure comes from creating the file
  // and carries that prefix.
  EXPECT_TRUE(doCreateOnDisk(dir_ + "/nodir/x.pem", tc.CertPEM).Text().starts_with("failed to create file: "));
}

// The existing file of the comparison may be planted: a FIFO is not waited
// on and a long file is not read; both are named, and neither stops a
// valid file from being written.
TEST_F(Entries, PlantedCertificateFilesAreNotRead) {
  const auto tc = MakeCert({});
  const std::string fifo = dir_ + "/fifo.pem";
  // The FIFO has no writer, so an ordinary blocking open for reading would never return.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0660), 0);
  // Runs on a thread of its own, so that a blocked call shows up as a timeout and does not hang
  // the whole test program.
  auto done = std::async(std::launch::async, [&] { return createCertOnDisk(fifo, "garbage"); });
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Opening the write end frees a reader stuck in open, and closing it gives that reader end of
    // file. Without this, get() below would wait forever. O_NONBLOCK keeps this open from blocking
    // when there is no reader.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    ADD_FAILURE() << "the comparison blocked on the FIFO";
  }
  Error e = done.get();
  EXPECT_EQ(CountLogs(log::kWarning, "could not read existing cert file " + fifo +
                                         " to check it before overwrite: read " + fifo + ": invalid argument"),
            1);
  // The write ends in an error as well, and it has to name the path so that the operator can find
  // the odd file.
  EXPECT_NE(e.Text().find(fifo), std::string::npos) << e.Text();

  // A sparse file far beyond any certificate: refused by its size, then
  // replaced.
  const std::string big = dir_ + "/big.pem";
  WriteFile(big, "");
  // Makes the size 64 MiB without writing data, so the test is quick and needs hardly any disk
  // space.
  ASSERT_EQ(::truncate(big.c_str(), off_t{64} << 20), 0);
  // The content could not be looked at, so it does not count as valid PEM, and even junk may
  // replace it.
  EXPECT_FALSE(createCertOnDisk(big, "junk"));
  EXPECT_EQ(CountLogs(log::kWarning, "could not read existing cert file " + big +
                                         " to check it before overwrite: read " + big + ": file too large"),
            1);
  EXPECT_EQ(ReadFile(big), "junk");
  EXPECT_FALSE(createCertOnDisk(big, tc.CertPEM));
  EXPECT_EQ(ReadFile(big), tc.CertPEM);
}

TEST(BaseURLHost, Table) {
  struct Case {
    // An empty err means that the URL is accepted and host holds the expected result.
    std::string url, host, err;
  };
  // Port, user info and the brackets of an IPv6 address are removed, while upper and lower case
  // stay as given. A bare "cdn.example" fails because, without a scheme, it is parsed as a path
  // and leaves no host.
  const Case cases[] = {
      {"https://cdn.example:8443/x?y#z", "cdn.example", ""},
      {"http://user:pw@[::1]:80/", "::1", ""},
      {"https://[2001:db8::1]/", "2001:db8::1", ""},
      {"https://Cdn.Example", "Cdn.Example", ""},
      {"", "", "could not parse hostname from baseURL, baseURL is empty"},
      {"cdn.example", "", "could not parse hostname from baseURL: cdn.example"},
      {"https:///path", "", "could not parse hostname from baseURL: https:///path"},
      {"http://h:x", "",
       "could not parse hostname from baseURL: http://h:x, Error: parse \"http://h:x\": invalid port \":x\" after "
       "host"},
      {"://x", "", "could not parse hostname from baseURL: ://x, Error: parse \"://x\": missing protocol scheme"},
      {"http://a\nb", "", "net/url: invalid control character in URL"},
  };
  for (const Case& c : cases) {
    auto got = HostnameFromBaseURL(c.url);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.url << ": " << got.error().Text();
      EXPECT_EQ(*got, c.host) << c.url;
    } else {
      ASSERT_FALSE(got) << c.url;
      // Looks for the text anywhere in the message, so a case may give just the part that matters,
      // as the control character case does.
      EXPECT_NE(got.error().Text().find(c.err), std::string::npos) << got.error().Text();
    }
  }
}

TEST(PrepareErrors, JoinsAndPrints) {
  TLSPrepareErrors e;
  EXPECT_FALSE(e.HasErrors());
  EXPECT_EQ(e.Error(), "");
  e.Add(5, Error::New("b"));
  // Group -1 is used for an error that concerns the whole pass and not one group.
  e.Add(-1, Error::New("whole pass"));
  e.Add(5, Error::New("c"));
  e.AddSkipped(2, Error::New("skipped"));
  e.AddLoadFailure({0, "base_url_certificate_x", 106, Error::New("rejected")});
  // Groups appear in numeric order, not in the order they were added, and several errors of one
  // group are joined by a newline. The load failure counts under its group 0, while the skipped
  // certificate of group 2 is absent.
  EXPECT_EQ(e.Error(), "QCLGroup -1: whole pass; QCLGroup 0: rejected; QCLGroup 5: b\nc");
  EXPECT_EQ(e.GetError(5).Text(), "b\nc");
  // A skip is kept apart from the errors, so a group that has only skips does not look failed.
  EXPECT_FALSE(e.GetError(2));
  EXPECT_EQ(e.GetSkipped(2).Text(), "skipped");
  EXPECT_TRUE(e.HasSkipped());
  ASSERT_EQ(e.LoadFailures().size(), 1u);
  EXPECT_EQ(e.LoadFailures()[0].StatusCode, 106);
}

}  // namespace
}  // namespace quorel::agent::certs
