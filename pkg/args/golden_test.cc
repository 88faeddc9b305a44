/*
 * Checks the agent's command line from end to end: the text printed for -help, the configuration
 * file printed for -generate-config, and whether that file gives the same options when it is read
 * in again. The first two tests compare whole outputs byte for byte with the raw strings below.
 * The third one sends a generated file through a real path on disk and compares values and sources
 * option by option. A Harness carries the environment variables in and the status and the two
 * output texts out, while the option values themselves are read through Registry::Get(). That
 * access does not go through a harness, so values from one parse must be copied before the next
 * parse runs.
 */
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "testutil_test.h"

namespace quorel::args {
namespace {

// The usage listing of the agent on the host "testhost".
const char kAgentUsage[] = R"golden(Usage of /usr/bin/quorel-agent:
  -agent-name string
    	 Name of the agent, must be system wide unique (default is hostname).
    	 [ENV: QUOREL_CONTROLLER_AGENT_NAME]
  -base-dir string
    	 Absolute path to base dir for generated files of the agent.
    	 [ENV: QUOREL_CONTROLLER_BASE_DIR] (default "/var/lib/quorel-controller/quorel-controller-agent/")
  -base-url string
    	 URL to access this Quorel server as a client (for request routing).
    	 [ENV: QUOREL_CONTROLLER_BASE_URL]
  -cert string
    	 TLS public key for server.
    	 [ENV: QUOREL_CONTROLLER_CERT] (default "server.crt")
  -cname string
    	 CNAME for this Quorel server (for request routing, overrides IPv4/IPv6).
    	 [ENV: QUOREL_CONTROLLER_CNAME]
  -config string
    	 Configuration file.
    	 [ENV: QUOREL_CONTROLLER_CONFIG]
  -custom-qcl-template string
    	 Path to custom QCL template file. This file must be a template with the
    	 '{{.QCL}}' included. If this arg is specified, it will be used for all
    	 user-loaded QCL files.
    	 [ENV: QUOREL_CONTROLLER_CUSTOM_QCL_TEMPLATE]
  -default-qcl string
    	 Path to default QCL to be loaded when no other QCL is loaded.
    	 [ENV: QUOREL_CONTROLLER_DEFAULT_QCL]
  -default-qcl-show
    	 Show the default QCL that is loaded when no other QCL is loaded.
    	 [ENV: QUOREL_CONTROLLER_DEFAULT_QCL_SHOW]
  -domain-stats
    	 Enable retrieval of statistics per domain.
    	 [ENV: QUOREL_CONTROLLER_DOMAIN_STATS]
  -enable-mgmt
    	 Enable management interface.
    	 [ENV: QUOREL_CONTROLLER_ENABLE_MGMT]
  -enable-pprof
    	 Enable pprof profiling endpoints in monitoring host.
    	 [ENV: QUOREL_CONTROLLER_ENABLE_PPROF]
  -generate-config
    	 Print configuration file with parameters. The output holds secrets
    	 (tokens, passwords) in clear text.
    	 [ENV: QUOREL_CONTROLLER_GENERATE_CONFIG]
  -group string
    	 Group to run as.
    	 [ENV: QUOREL_CONTROLLER_GROUP] (default "quorel-controller")
  -hb-rate duration
    	 Heartbeat sending rate.
    	 [ENV: QUOREL_CONTROLLER_HB_RATE] (default 3s)
  -ipv4 string
    	 External IPv4 address for this server (for request routing).
    	 [ENV: QUOREL_CONTROLLER_IPV4]
  -ipv6 string
    	 External IPv6 address for this server (for request routing).
    	 [ENV: QUOREL_CONTROLLER_IPV6]
  -key string
    	 TLS private key for server.
    	 [ENV: QUOREL_CONTROLLER_KEY] (default "server.key")
  -latitude float
    	 Latitude where this server is located (for request routing).
    	 [ENV: QUOREL_CONTROLLER_LATITUDE]
  -load-from-disk
    	 Load configuration from previous deployments even if no connection exists
    	 to NATS or Corehub.
    	 [ENV: QUOREL_CONTROLLER_LOAD_FROM_DISK] (default true)
  -log string
    	 Loglevel, Valid: debug, info, warning, error, quiet.
    	 [ENV: QUOREL_CONTROLLER_LOG] (default "warning")
  -log-timestamp
    	 Add timestamp to logs.
    	 [ENV: QUOREL_CONTROLLER_LOG_TIMESTAMP] (default true)
  -longitude float
    	 Longitude where this server is located (for request routing).
    	 [ENV: QUOREL_CONTROLLER_LONGITUDE]
  -maintenance-file string
    	 Path to the maintenance file. If this file exists, the agent will report
    	 maintenance status. If empty, defaults to
    	 <base-dir>/<agent-name>/maintenance.
    	 [ENV: QUOREL_CONTROLLER_MAINTENANCE_FILE]
  -max-backups int
    	 Max number of deployment backups to keep.
    	 [ENV: QUOREL_CONTROLLER_MAX_BACKUPS] (default 20)
  -max-mbps-hard float
    	 Max Mega Bits Per Second (bandwidth) Hard limit(for request routing).
    	 Ignored when nic-max-mbps is set.
    	 [ENV: QUOREL_CONTROLLER_MAX_MBPS_HARD]
  -mgmt-host string
    	 Management host to listen on.
    	 [ENV: QUOREL_CONTROLLER_MGMT_HOST] (default "testhost")
  -mgmt-port int
    	 Management port to listen on.
    	 [ENV: QUOREL_CONTROLLER_MGMT_PORT] (default 8092)
  -mgmt-tls
    	 Use TLS for management endpoint.
    	 [ENV: QUOREL_CONTROLLER_MGMT_TLS]
  -nats-ca string
    	 Use own CA certificate for NATS TLS connection.
    	 [ENV: QUOREL_CONTROLLER_NATS_CA]
  -nats-client-cert string
    	 NATS client TLS certificate.
    	 [ENV: QUOREL_CONTROLLER_NATS_CLIENT_CERT]
  -nats-client-key string
    	 NATS client TLS key.
    	 [ENV: QUOREL_CONTROLLER_NATS_CLIENT_KEY]
  -nats-insecure-tls
    	 NATS insecure TLS (Not for production).
    	 [ENV: QUOREL_CONTROLLER_NATS_INSECURE_TLS]
  -nats-ping-interval duration
    	 Time between pings towards NATS servers to identify connection problems.
    	 [ENV: QUOREL_CONTROLLER_NATS_PING_INTERVAL] (default 2s)
  -nats-ping-outs int
    	 Number of missed pings before reconnecting to NATS servers.
    	 [ENV: QUOREL_CONTROLLER_NATS_PING_OUTS] (default 2)
  -nats-reconnect-time duration
    	 Max time between each NATS connection retry.
    	 [ENV: QUOREL_CONTROLLER_NATS_RECONNECT_TIME] (default 5s)
  -nats-server string
    	 host:port to the NATS server (user:pass@host:port).
    	 [ENV: QUOREL_CONTROLLER_NATS_SERVER] (default "testhost:4222")
  -nats-timeout duration
    	 Timeout for sending messages over NATS.
    	 [ENV: QUOREL_CONTROLLER_NATS_TIMEOUT] (default 10s)
  -nats-token string
    	 NATS token for authentication.
    	 [ENV: QUOREL_CONTROLLER_NATS_TOKEN]
  -nic-max-mbps string
    	 Per NIC maximum Mega Bits Per Second as comma-separated name=mbps pairs
    	 (e.g. eth0=1000,eth1=500). When set, total max-mbps-hard is calculated as
    	 the sum of UP NICs. Overrides max-mbps-hard.
    	 [ENV: QUOREL_CONTROLLER_NIC_MAX_MBPS]
  -pprof string
    	 Host and port of the pprof profiling listener, as host:port (eg.
    	 testhost:6060).
    	 [ENV: QUOREL_CONTROLLER_PPROF]
  -private-token string
    	 Private token for taking ownership of this component. If no token is
    	 specified, the component becomes available system wide.
    	 [ENV: QUOREL_CONTROLLER_PRIVATE_TOKEN]
  -quorel-admin-host string
    	 Quorel admin host (quoreld CLI host) (defaults to quorel-host if not
    	 set).
    	 [ENV: QUOREL_CONTROLLER_QUOREL_ADMIN_HOST] (default "127.0.0.1")
  -quorel-admin-port int
    	 Quorel admin port (quoreld CLI port).
    	 [ENV: QUOREL_CONTROLLER_QUOREL_ADMIN_PORT] (default 6082)
  -quorel-host string
    	 Host where quorel is located (supports host:port for backwards
    	 compatibility).
    	 [ENV: QUOREL_CONTROLLER_QUOREL_HOST] (default "127.0.0.1")
  -quorel-invalidation-host string
    	 Host for invalidation requests (defaults to quorel-host if not specified)
    	 (supports host:port for backward compatibility).
    	 [ENV: QUOREL_CONTROLLER_QUOREL_INVALIDATION_HOST]
  -quorel-invalidation-port int
    	 Port for invalidation requests (defaults to quorel-port if not
    	 specified).
    	 [ENV: QUOREL_CONTROLLER_QUOREL_INVALIDATION_PORT] (default 6081)
  -quorel-invalidation-tls
    	 Use TLS for invalidation requests towards Quorel.
    	 [ENV: QUOREL_CONTROLLER_QUOREL_INVALIDATION_TLS]
  -quorel-invalidation-tls-verify
    	 Verify TLS certificates for invalidation requests.
    	 [ENV: QUOREL_CONTROLLER_QUOREL_INVALIDATION_TLS_VERIFY] (default true)
  -quorel-name string
    	 Quorel instance name, should match the quoreld -n argument.
    	 [ENV: QUOREL_CONTROLLER_QUOREL_NAME]
  -quorel-port int
    	 Port where quorel is located.
    	 [ENV: QUOREL_CONTROLLER_QUOREL_PORT] (default 6081)
  -quorel-secret string
    	 Quorel secret file for quoreladm.
    	 [ENV: QUOREL_CONTROLLER_QUOREL_SECRET] (default "/etc/quorel/secret")
  -read-only
    	 Start agent in read-only mode, cannot be used to deploy to quorel.
    	 [ENV: QUOREL_CONTROLLER_READ_ONLY]
  -root-qcl string
    	 Path to custom root QCL. Should usually never be changed.
    	 [ENV: QUOREL_CONTROLLER_ROOT_QCL]
  -root-qcl-show
    	 Show the default root QCL template.
    	 [ENV: QUOREL_CONTROLLER_ROOT_QCL_SHOW]
  -score-file string
    	 Path to the score file used for request routing weight. If empty,
    	 defaults to <base-dir>/<agent-name>/score.
    	 [ENV: QUOREL_CONTROLLER_SCORE_FILE]
  -secure-create-fs-group string
    	 Group ownership applied to agent-managed files and directories when
    	 secure-create-fs-perms is enabled. Must be a group that quoreld can read
    	 as, and that the agent is a member of. Directories are created setgid so
    	 that files created below them inherit the group. If empty, group
    	 ownership is left to the user the agent runs as.
    	 [ENV: QUOREL_CONTROLLER_SECURE_CREATE_FS_GROUP] (default "quorel")
  -secure-create-fs-perms
    	 Create files/directories managed by this component with secure filesystem
    	 permissions. When enabled, files are created as 0640 and directories as
    	 0770. For the agent, quoreld must be able to read these paths, which
    	 requires running as the same user or belonging to the same group as the
    	 agent.
    	 [ENV: QUOREL_CONTROLLER_SECURE_CREATE_FS_PERMS] (default true)
  -stats-filter string
    	 Comma separated statistics filter for all quorel statistics. Supports
    	 wildcard (*) and full name matching.
    	 [ENV: QUOREL_CONTROLLER_STATS_FILTER] (default "MAIN.uptime,MAIN.sess_conn,MAIN.sess_fail,MAIN.client_req,MAIN.cache_hit,MAIN.cache_miss,QBE.*.req,QBE.*.conn,QBE.*.unhealthy,QBE.*.is_healthy,QBE.*.bereq_hdrbytes,QBE.*.bereq_bodybytes,QBE.*.beresp_hdrbytes,QBE.*.beresp_bodybytes,ACCG.*.total.is_healthy,ACCG.*.total.client_hit_count,ACCG.*.total.client_miss_count,ACCG.*.total.client_pass_count,ACCG.*.total.client_req_count,ACCG.*.total.client_req_hdrbytes,ACCG.*.total.client_req_bodybytes,ACCG.*.total.client_resp_hdrbytes,ACCG.*.total.client_resp_bodybytes,ACCG.*.total.backend_req_count,ACCG.*.total.backend_req_hdrbytes,ACCG.*.total.backend_req_bodybytes,ACCG.*.total.backend_resp_hdrbytes,ACCG.*.total.backend_resp_bodybytes")
  -stats-interval duration
    	 Time between statistics fetch statistics (0s to turn it off).
    	 [ENV: QUOREL_CONTROLLER_STATS_INTERVAL] (default 1m0s)
  -status-rate duration
    	 Interval for status collection and deployment verification.
    	 [ENV: QUOREL_CONTROLLER_STATUS_RATE] (default 1m0s)
  -tags string
    	 Static tags created and added upon start to this specific component, as
    	 csv (eg. EU,Storage).
    	 [ENV: QUOREL_CONTROLLER_TAGS]
  -user string
    	 User to run as.
    	 [ENV: QUOREL_CONTROLLER_USER] (default "quorel-controller")
  -util-nics string
    	 Comma separated list of Network Interface Cards to use for calculating
    	 utilization (Mbps).
    	 [ENV: QUOREL_CONTROLLER_UTIL_NICS]
  -util-samples int
    	 Number of utilization samples. Bandwidth is sampled every second and an
    	 average is calculated on the number of samples. 0 will disable bandwidth
    	 sampling. (for request routing).
    	 [ENV: QUOREL_CONTROLLER_UTIL_SAMPLES] (default 5)
  -version
    	 Show version and exit.
    	 [ENV: QUOREL_CONTROLLER_VERSION]
)golden";

// The generated configuration of the agent with every option at its default.
const char kAgentConfig[] = R"golden(# Arguments that supports override via API will have highest precedence,
# then arguments given to the binary followed by environment variables and last from the configuration file.
[agent]
# NATS token for authentication.
nats-token = 

# Use own CA certificate for NATS TLS connection.
nats-ca = 

# NATS client TLS certificate.
nats-client-cert = 

# NATS client TLS key.
nats-client-key = 

# NATS insecure TLS (Not for production).
nats-insecure-tls = false

# Time between pings towards NATS servers to identify connection problems.
nats-ping-interval = 2s

# Number of missed pings before reconnecting to NATS servers.
nats-ping-outs = 2

# host:port to the NATS server (user:pass@host:port).
nats-server = testhost:4222

# Timeout for sending messages over NATS.
nats-timeout = 10s

# Max time between each NATS connection retry.
nats-reconnect-time = 5s

# User to run as.
user = quorel-controller

# Group to run as.
group = quorel-controller

# Loglevel, Valid: debug, info, warning, error, quiet.
log = warning

# Add timestamp to logs.
log-timestamp = true

# Enable pprof profiling endpoints in monitoring host.
enable-pprof = false

# Host and port of the pprof profiling listener, as host:port (eg. testhost:6060).
pprof = 

# Enable management interface.
enable-mgmt = false

# Management port to listen on.
mgmt-port = 8092

# Management host to listen on.
mgmt-host = testhost

# Use TLS for management endpoint.
mgmt-tls = false

# TLS public key for server.
cert = server.crt

# TLS private key for server.
key = server.key

# Host where quorel is located (supports host:port for backwards compatibility).
quorel-host = 127.0.0.1

# Port where quorel is located.
quorel-port = 6081

# Host for invalidation requests (defaults to quorel-host if not specified) (supports host:port for backward compatibility).
quorel-invalidation-host = 127.0.0.1

# Port for invalidation requests (defaults to quorel-port if not specified).
quorel-invalidation-port = 6081

# Quorel admin host (quoreld CLI host) (defaults to quorel-host if not set).
quorel-admin-host = 127.0.0.1

# Interval for status collection and deployment verification.
status-rate = 1m0s

# Heartbeat sending rate.
hb-rate = 3s

# Load configuration from previous deployments even if no connection exists to NATS or Corehub.
load-from-disk = true

# Quorel secret file for quoreladm.
quorel-secret = /etc/quorel/secret

# Quorel admin port (quoreld CLI port).
quorel-admin-port = 6082

# Quorel instance name, should match the quoreld -n argument.
quorel-name = 

# Private token for taking ownership of this component. If no token is specified, the component becomes available system wide.
private-token = 

# Static tags created and added upon start to this specific component, as csv (eg. EU,Storage).
tags = 

# Latitude where this server is located (for request routing).
latitude = 0

# Longitude where this server is located (for request routing).
longitude = 0

# External IPv4 address for this server (for request routing).
ipv4 = 

# External IPv6 address for this server (for request routing).
ipv6 = 

# Time between statistics fetch statistics (0s to turn it off).
stats-interval = 1m0s

# Name of the agent, must be system wide unique (default is hostname).
agent-name = testhost

# Absolute path to base dir for generated files of the agent.
base-dir = /var/lib/quorel-controller/quorel-controller-agent/

# Use TLS for invalidation requests towards Quorel.
quorel-invalidation-tls = false

# Verify TLS certificates for invalidation requests.
quorel-invalidation-tls-verify = true

# Comma separated list of Network Interface Cards to use for calculating utilization (Mbps).
util-nics = 

# Number of utilization samples. Bandwidth is sampled every second and an average is calculated on the number of samples. 0 will disable bandwidth sampling. (for request routing).
util-samples = 5

# Max number of deployment backups to keep.
max-backups = 20

# Start agent in read-only mode, cannot be used to deploy to quorel.
read-only = false

# Create files/directories managed by this component with secure filesystem permissions. When enabled, files are created as 0640 and directories as 0770. For the agent, quoreld must be able to read these paths, which requires running as the same user or belonging to the same group as the agent.
secure-create-fs-perms = true

# Group ownership applied to agent-managed files and directories when secure-create-fs-perms is enabled. Must be a group that quoreld can read as, and that the agent is a member of. Directories are created setgid so that files created below them inherit the group. If empty, group ownership is left to the user the agent runs as.
secure-create-fs-group = quorel

# Comma separated statistics filter for all quorel statistics. Supports wildcard (*) and full name matching.
stats-filter = MAIN.uptime,MAIN.sess_conn,MAIN.sess_fail,MAIN.client_req,MAIN.cache_hit,MAIN.cache_miss,QBE.*.req,QBE.*.conn,QBE.*.unhealthy,QBE.*.is_healthy,QBE.*.bereq_hdrbytes,QBE.*.bereq_bodybytes,QBE.*.beresp_hdrbytes,QBE.*.beresp_bodybytes,ACCG.*.total.is_healthy,ACCG.*.total.client_hit_count,ACCG.*.total.client_miss_count,ACCG.*.total.client_pass_count,ACCG.*.total.client_req_count,ACCG.*.total.client_req_hdrbytes,ACCG.*.total.client_req_bodybytes,ACCG.*.total.client_resp_hdrbytes,ACCG.*.total.client_resp_bodybytes,ACCG.*.total.backend_req_count,ACCG.*.total.backend_req_hdrbytes,ACCG.*.total.backend_req_bodybytes,ACCG.*.total.backend_resp_hdrbytes,ACCG.*.total.backend_resp_bodybytes

# Enable retrieval of statistics per domain.
domain-stats = false

# Path to default QCL to be loaded when no other QCL is loaded.
default-qcl = 

# Path to custom root QCL. Should usually never be changed.
root-qcl = 

# URL to access this Quorel server as a client (for request routing).
base-url = 

# CNAME for this Quorel server (for request routing, overrides IPv4/IPv6).
cname = 

# Max Mega Bits Per Second (bandwidth) Hard limit(for request routing). Ignored when nic-max-mbps is set.
max-mbps-hard = 0

# Path to custom QCL template file. This file must be a template with the '{{.QCL}}' included. If this arg is specified, it will be used for all user-loaded QCL files.
custom-qcl-template = 

# Per NIC maximum Mega Bits Per Second as comma-separated name=mbps pairs (e.g. eth0=1000,eth1=500). When set, total max-mbps-hard is calculated as the sum of UP NICs. Overrides max-mbps-hard.
nic-max-mbps = 

# Path to the score file used for request routing weight. If empty, defaults to <base-dir>/<agent-name>/score.
score-file = 

# Path to the maintenance file. If this file exists, the agent will report maintenance status. If empty, defaults to <base-dir>/<agent-name>/maintenance.
maintenance-file = 

)golden";

// The expected text is sorted by flag name, unlike the configuration, which has an order of its
// own. A default shows up in the listing when it is not the zero of its kind: -max-backups ends in
// (default 20), while -latitude, -read-only and -ipv4 have no such suffix. String defaults are
// quoted, numbers and durations are not. A new option, a changed default or a reworded help text
// therefore needs an edit here as well as in the configuration text, if the option is printed
// there.
TEST(Golden, AgentUsageListing) {
  Harness h;
  // The flag -help has no entry in the listing, because the parser has an outcome of its own for
  // it, kHelp, apart from kFailed. The return value of Parse is not looked at; the status and the
  // two texts below tell the result.
  h.Parse({"-help"});
  // Asking for help counts as success, so the status is 0 and not that of a failed parse.
  EXPECT_EQ(h.status, 0);
  // Whitespace counts in this comparison. Help lines begin with four spaces, a tab and one more
  // space, so an editor that turns tabs into spaces breaks the expected text. The defaults of
  // -mgmt-host and -nats-server contain the host name, which is why the listing holds for a
  // harness whose host is called testhost.
  EXPECT_EQ(h.err, kAgentUsage);
  // The listing goes to the error text alone. The generated configuration goes the other way, to
  // the output text, where it can be redirected into a file.
  EXPECT_EQ(h.out, "");
}

TEST(Golden, GeneratedConfiguration) {
  Harness h;
  // No variables and no other arguments are given, so nothing but defaults and values derived from
  // them can reach the output. The assertion ends the test if Parse returns true, as the text
  // would then mean nothing.
  ASSERT_FALSE(h.Parse({"-generate-config"}));
  // An empty option is printed with a space after the equals sign, as in "nats-token = ", and a
  // blank line follows the last option. Tools that strip trailing spaces or blank lines from this
  // source would break the match. Unlike the usage listing, zero values are written out, such as
  // latitude = 0 and read-only = false, and each description stays on one line.
  EXPECT_EQ(h.out, kAgentConfig);
}

// Read back as the configuration file, the output sets every printed option
// from the file, except those printed empty; hidden values are printed so
// that the file works as it stands.
TEST(Golden, GeneratedConfigurationReadsBack) {
  Harness first;
  // These three options come from the environment and the ones below from arguments, so the file
  // is built from more than one source. The values are picked for their form: a hidden text, a
  // fraction, and a number with an exponent.
  first.vars = {{"QUOREL_CONTROLLER_NATS_TOKEN", "s3cret"},
                {"QUOREL_CONTROLLER_LATITUDE", "59.33"},
                {"QUOREL_CONTROLLER_MAX_MBPS_HARD", "1e7"}};
  // The host with a port exercises the derived addresses. The set hook of quorel-host splits
  // cache:8080, stores 8080 in quorel-port because that is still at its default, keeps cache as
  // the host, and passes cache on to the invalidation and admin hosts. The heartbeat of 1m30s lies
  // within the accepted 100ms to 24h, and both tags have to match the tag name pattern.
  ASSERT_FALSE(first.Parse({"-generate-config", "-hb-rate=1m30s", "-quorel-host=cache:8080", "-tags=EU,Storage"}));
  // The newlines on both sides make this match a whole line, so neither a description nor a longer
  // value can satisfy it. The token must appear as it is and not masked, or the file could not be
  // used to connect.
  EXPECT_NE(first.out.find("\nnats-token = s3cret\n"), std::string::npos);
  // The variable said 1e7, but the file has the program's own spelling of the parsed number,
  // 1e+07. The reader must accept this exponent form for the value to survive the round trip.
  EXPECT_NE(first.out.find("\nmax-mbps-hard = 1e+07\n"), std::string::npos);
  // Holds the first run's values by option name. The copy must be made before the second harness
  // parses, since both loops read the same registry and would otherwise compare the second run
  // with itself.
  std::map<std::string, std::optional<Value>> printed;
  for (const Arg* a : Registry::Get().getArrayForType("agent")) printed[a->Name] = a->getVal();

  // This is a writable array and not a pointer to a literal because mkdtemp replaces the six X
  // characters in place.
  char dir[] = "/tmp/args_golden.XXXXXX";
  // The directory gets a unique name, so test runs side by side do not share a file. On failure
  // mkdtemp returns null and there is nowhere to write, hence an assertion that ends the test.
  ASSERT_NE(mkdtemp(dir), nullptr);
  // Built after mkdtemp has run, since dir holds the final name from then on.
  const std::string path = std::string(dir) + "/agent.conf";
  // The stream is a temporary, destroyed at the end of this statement, which flushes and closes
  // the file. With a named stream the text could still sit in its buffer when the second harness
  // opens the path.
  std::ofstream(path) << first.out;

  // This harness is given no variables. Arguments and environment variables take precedence over
  // the file, so a variable set here would win over the printed line and the source check below
  // would fail for that option.
  Harness second;
  // The path is the sole setting on the command line, here in the form where the value is the next
  // argument. Everything else has to come from the file or stay at its default.
  ASSERT_FALSE(second.Parse({"-config", path}));
  for (const Arg* a : Registry::Get().getArrayForType("agent")) {
    // The expectations below do not mention the option, so the trace adds its name to a failure
    // message. It lasts for one pass of the loop.
    SCOPED_TRACE(a->Name);
    // Options such as -config, -generate-config and -version appear in the usage listing but have
    // no line in the file. Their values belong to one run: -generate-config was given to the first
    // and not to the second, so comparing them would fail.
    if (a->skip) continue;  // not printed
    // Derived values must survive a second pass through the set hooks. The file already holds
    // quorel-host = cache without a port, and quorel-port now has the file as its source, so it no
    // longer counts as default and the hook leaves 8080 alone. An expectation is used rather than
    // an assertion so that one bad option does not hide the others.
    EXPECT_EQ(a->getVal(), printed[a->Name]);
    // Being empty is a matter of text options alone: false, 0 and 0s are printed as such and count
    // as given. The kind is tested first, so Str() is called on text values alone. The arrow
    // requires that the first run left a value in every printed option.
    bool empty = printed[a->Name]->IsString() && printed[a->Name]->Str().empty();
    // A line such as "nats-ca = " does not count as setting the option, so its source stays the
    // default. A line that repeats a default does count: longitude = 0 must report the file. So
    // must quorel-port, although in the first run its 8080 was derived with setVal, which keeps
    // the default source.
    EXPECT_EQ(a->getFrom(), empty ? kFromDefault : kFromFile);
  }
  // The argument was cache:8080, but the hook had cut it to the bare host before the file was
  // written, so cache is what the second run reads.
  EXPECT_EQ(GetQuorelHost(), "cache");
  // The port comes from the quorel-port line of the file this time, since the host line no longer
  // carries one. Without that line the second run would fall back to 6081.
  EXPECT_EQ(GetQuorelPort(), 8080);
  // The file goes first because rmdir removes a directory only when it is empty.
  std::remove(path.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace quorel::args
