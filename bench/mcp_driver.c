/* Drives an MCP stdio server (or any command) from the outside and prints one JSON object of
 * figures on standard output. The server's standard error goes to /dev/null.
 *
 *   mcp_driver init RUNS -- CMD ARGS...
 *       RUNS times: spawn, write the initialize line, time until its answer has arrived; the
 *       server's VmRSS right after the answer; exit status after standard input is closed.
 *   mcp_driver pings N REPEAT -- CMD ARGS...
 *       Spawn once per repeat, initialize, then write N pings down the pipe at once (a writer
 *       thread) while reading answers: answers per second from the first ping written to the
 *       last answer read.
 *   mcp_driver burst CALLS -- CMD ARGS...
 *       Initialize, then write CALLS tools/call lines (notify) at once with a ping after every
 *       twentieth of them, then a ping every 20 ms until every call is answered. Figures: time from
 *       the first call written to the last call answered, ping latencies amid the burst and
 *       during the wait, peak VmHWM and Threads from /proc/PID/status (sampled every 2 ms),
 *       Threads 100 ms and 500 ms after the last answer, the server's CPU time (user plus
 *       system; all threads, and its main thread alone) over the whole run, exit status after
 *       closing stdin. With MCP_DRIVER_TOKENS=1 in the environment each call carries
 *       _meta.progressToken (its id), and the progress notifications read meanwhile are counted.
 *   mcp_driver pingpong N -- CMD ARGS...
 *       Initialize, then N pings one at a time, each written when the last was answered: the
 *       round-trip latency of a ping on an idle server.
 *   mcp_driver lists N -- CMD ARGS...
 *       The same with tools/list: each answer includes the server's own request to the app.
 *   mcp_driver rss RUNS -- CMD ARGS...
 *       RUNS times: run CMD with standard output to /dev/null; its own peak resident size
 *       (VmHWM read at its exit, the process held there with ptrace), wait4's ru_maxrss (which
 *       also counts the image forked from this driver before exec, so it is an upper bound) and
 *       the exit statuses.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

static void die(const char* what) {
  perror(what);
  exit(1);
}

static void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      die("write to server");
    }
    data += n;
    size -= (size_t)n;
  }
}

/* ---- the server as a child process ---- */

struct child {
  pid_t pid;
  int in;  /* its standard input, ours to write */
  int out; /* its standard output, ours to read */
};

static struct child spawn(char** argv) {
  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) die("pipe");
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    if (null >= 0) dup2(null, 2);
    execvp(argv[0], argv);
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  struct child c = {pid, to_child[1], from_child[0]};
  return c;
}

/* Closes the child's standard input and waits up to grace_ms for it to end, then kills it.
 * Returns the exit status, or -signal when it was killed or died of a signal. */
static int finish(struct child* c, int grace_ms) {
  if (c->in >= 0) close(c->in);
  c->in = -1;
  int status = 0;
  double deadline = now_us() + grace_ms * 1000.0;
  for (;;) {
    pid_t r = waitpid(c->pid, &status, WNOHANG);
    if (r == c->pid) break;
    if (now_us() > deadline) {
      kill(c->pid, SIGKILL);
      waitpid(c->pid, &status, 0);
      break;
    }
    usleep(1000);
  }
  close(c->out);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -WTERMSIG(status);
}

/* ---- reading answer lines ---- */

struct reader {
  int fd;
  char* buf;
  size_t cap, start, end;
};

static void reader_init(struct reader* r, int fd) {
  r->fd = fd;
  r->cap = 1 << 20;
  r->buf = malloc(r->cap);
  if (r->buf == NULL) die("malloc");
  r->start = r->end = 0;
}

/* The next line (NUL-terminated in place, without its line feed), or NULL at the end. */
static char* next_line(struct reader* r) {
  for (;;) {
    char* lf = memchr(r->buf + r->start, '\n', r->end - r->start);
    if (lf != NULL) {
      char* line = r->buf + r->start;
      *lf = '\0';
      r->start = (size_t)(lf - r->buf) + 1;
      return line;
    }
    if (r->start > 0) {
      memmove(r->buf, r->buf + r->start, r->end - r->start);
      r->end -= r->start;
      r->start = 0;
    }
    if (r->end == r->cap) {
      r->cap *= 2;
      r->buf = realloc(r->buf, r->cap);
      if (r->buf == NULL) die("realloc");
    }
    ssize_t n = read(r->fd, r->buf + r->end, r->cap - r->end);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return NULL;
    r->end += (size_t)n;
  }
}

/* A response (not a notification or a request from the server) with a numeric id: the id;
 * otherwise -1. */
static long response_id(const char* line) {
  if (strstr(line, "\"method\"") != NULL) return -1;
  const char* p = strstr(line, "\"id\":");
  if (p == NULL) return -1;
  p += 5;
  while (*p == ' ') ++p;
  if (*p < '0' || *p > '9') return -1;
  return strtol(p, NULL, 10);
}

static const char kInitialize[] =
    "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":"
    "\"2025-06-18\",\"capabilities\":{},\"clientInfo\":{\"name\":\"bench-driver\",\"version\":"
    "\"1.0.0\"}}}\n";
static const char kInitialized[] =
    "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n";

/* Writes initialize and waits for its answer; the time it took in microseconds, or -1. */
static double initialize(struct child* c, struct reader* r, double since) {
  write_all(c->in, kInitialize, sizeof kInitialize - 1);
  for (;;) {
    char* line = next_line(r);
    if (line == NULL) return -1;
    if (response_id(line) == 1) return now_us() - since;
  }
}

/* ---- /proc/PID/status ---- */

struct status_figures {
  long vm_rss_kib, vm_hwm_kib, threads;
};

static int read_status(pid_t pid, struct status_figures* s) {
  char path[64], text[4096];
  snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
  int fd = open(path, O_RDONLY);
  if (fd < 0) return 0;
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  const char* p;
  s->vm_rss_kib = (p = strstr(text, "VmRSS:")) ? strtol(p + 6, NULL, 10) : -1;
  s->vm_hwm_kib = (p = strstr(text, "VmHWM:")) ? strtol(p + 6, NULL, 10) : -1;
  s->threads = (p = strstr(text, "Threads:")) ? strtol(p + 8, NULL, 10) : -1;
  return 1;
}

/* User plus system CPU time so far, in milliseconds, or -1: of the whole process, or of its
 * main thread alone. */
static double cpu_ms(pid_t pid, int main_thread_only) {
  char path[64], text[4096];
  if (main_thread_only) {
    snprintf(path, sizeof path, "/proc/%d/task/%d/stat", (int)pid, (int)pid);
  } else {
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  }
  int fd = open(path, O_RDONLY);
  if (fd < 0) return -1;
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  /* Fields after the command name, which ends with the last ')': state is field 3, utime 14. */
  const char* p = strrchr(text, ')');
  if (p == NULL) return -1;
  unsigned long utime = 0, stime = 0;
  if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) {
    return -1;
  }
  return (double)(utime + stime) * 1000.0 / (double)sysconf(_SC_CLK_TCK);
}

/* ---- statistics ---- */

static int compare_doubles(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

/* Sorts v in place and prints "name":{median, mean, min, max, p90} in the given unit. */
static void print_stats(const char* name, double* v, int n, double scale) {
  if (n == 0) {
    printf("\"%s\":null", name);
    return;
  }
  qsort(v, (size_t)n, sizeof *v, compare_doubles);
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += v[i];
  printf("\"%s\":{\"n\":%d,\"median\":%.6g,\"mean\":%.6g,\"min\":%.6g,\"max\":%.6g,\"p90\":%.6g}",
         name, n, v[n / 2] * scale, sum / n * scale, v[0] * scale, v[n - 1] * scale,
         v[(int)(0.9 * (n - 1))] * scale);
}

/* ---- modes ---- */

static int mode_init(int runs, char** argv) {
  double* times = calloc((size_t)runs, sizeof *times);
  long max_rss = 0, max_threads = 0;
  int bad_exits = 0, failures = 0, last_exit = 0;
  struct reader r;
  reader_init(&r, -1);
  for (int i = 0; i < runs; ++i) {
    double t0 = now_us();
    struct child c = spawn(argv);
    r.fd = c.out;
    r.start = r.end = 0;
    double t = initialize(&c, &r, t0);
    if (t < 0) {
      ++failures;
    } else {
      times[i - failures] = t;
    }
    struct status_figures s;
    if (read_status(c.pid, &s)) {
      if (s.vm_rss_kib > max_rss) max_rss = s.vm_rss_kib;
      if (s.threads > max_threads) max_threads = s.threads;
    }
    last_exit = finish(&c, 3000);
    if (last_exit != 0) ++bad_exits;
  }
  printf("{\"mode\":\"init\",\"runs\":%d,\"failures\":%d,", runs, failures);
  print_stats("init_ms", times, runs - failures, 1e-3);
  printf(
      ",\"rss_after_init_kib_max\":%ld,\"threads_after_init_max\":%ld,"
      "\"nonzero_exits\":%d,\"last_exit\":%d}\n",
      max_rss, max_threads, bad_exits, last_exit);
  return failures == 0 ? 0 : 1;
}

struct ping_writer {
  int fd;
  const char* data;
  size_t size;
};

static void* write_pings(void* arg) {
  struct ping_writer* w = arg;
  write_all(w->fd, w->data, w->size);
  return NULL;
}

static int mode_pings(long n, int repeat, char** argv) {
  /* Ids 2.. so that 1 stays the initialize. */
  size_t cap = (size_t)n * 64 + 64, size = 0;
  char* data = malloc(cap);
  if (data == NULL) die("malloc");
  for (long i = 0; i < n; ++i) {
    size += (size_t)sprintf(data + size, "{\"jsonrpc\":\"2.0\",\"id\":%ld,\"method\":\"ping\"}\n",
                            i + 2);
  }
  double* rates = calloc((size_t)repeat, sizeof *rates);
  int failures = 0, done = 0, last_exit = 0;
  struct reader r;
  reader_init(&r, -1);
  for (int k = 0; k < repeat; ++k) {
    struct child c = spawn(argv);
    r.fd = c.out;
    r.start = r.end = 0;
    if (initialize(&c, &r, now_us()) < 0) {
      ++failures;
      finish(&c, 1000);
      continue;
    }
    write_all(c.in, kInitialized, sizeof kInitialized - 1);
    struct ping_writer w = {c.in, data, size};
    pthread_t writer;
    double t0 = now_us();
    if (pthread_create(&writer, NULL, write_pings, &w) != 0) die("pthread_create");
    long answered = 0;
    char* line;
    while (answered < n && (line = next_line(&r)) != NULL) {
      if (response_id(line) >= 2) ++answered;
    }
    double t1 = now_us();
    pthread_join(writer, NULL);
    if (answered < n) {
      ++failures;
    } else {
      rates[done++] = (double)answered / ((t1 - t0) / 1e6);
    }
    last_exit = finish(&c, 3000);
  }
  printf("{\"mode\":\"pings\",\"pings\":%ld,\"repeat\":%d,\"failures\":%d,", n, repeat, failures);
  print_stats("pings_per_s", rates, done, 1.0);
  printf(",\"last_exit\":%d}\n", last_exit);
  return failures == 0 ? 0 : 1;
}

/* Initialize, then n requests of method one at a time, each written when the last was
 * answered; prints their round-trip times. */
static int round_trips(const char* mode, const char* method, long n, char** argv) {
  struct child c = spawn(argv);
  struct reader r;
  reader_init(&r, c.out);
  if (initialize(&c, &r, now_us()) < 0) {
    fprintf(stderr, "mcp_driver: no initialize answer\n");
    return 1;
  }
  write_all(c.in, kInitialized, sizeof kInitialized - 1);
  double* latency = calloc((size_t)n, sizeof *latency);
  if (latency == NULL) die("calloc");
  long done = 0;
  for (long i = 0; i < n; ++i) {
    char line[96];
    int len = snprintf(line, sizeof line, "{\"jsonrpc\":\"2.0\",\"id\":%ld,\"method\":\"%s\"}\n",
                       i + 2, method);
    double t0 = now_us();
    write_all(c.in, line, (size_t)len);
    char* answer;
    while ((answer = next_line(&r)) != NULL && response_id(answer) != i + 2) {
    }
    if (answer == NULL) break;
    latency[done++] = now_us() - t0;
  }
  int exit_status = finish(&c, 3000);
  printf("{\"mode\":\"%s\",\"requests\":%ld,", mode, n);
  print_stats("latency_us", latency, (int)done, 1.0);
  printf(",\"exit\":%d}\n", exit_status);
  return done == n ? 0 : 1;
}

/* Burst state shared by the writer, the sampler and the reader. */
enum { kMaxPings = 4096, kPingBase = 1000000 };
static double ping_sent[kMaxPings];
static double ping_latency[kMaxPings];
static atomic_int pings_written;
static atomic_int all_answered;
static atomic_int stop_sampler;
static long burst_calls;
static int burst_tokens;
static int burst_amid;
static int burst_fd;
static double burst_start;

static void send_ping(int k) {
  char line[96];
  int len = snprintf(line, sizeof line, "{\"jsonrpc\":\"2.0\",\"id\":%d,\"method\":\"ping\"}\n",
                     kPingBase + k);
  ping_sent[k] = now_us();
  write_all(burst_fd, line, (size_t)len);
  atomic_store(&pings_written, k + 1);
}

static void* burst_writer(void* arg) {
  (void)arg;
  char line[256];
  long per_chunk = burst_calls / burst_amid;
  static char chunk[1 << 20];
  int k = 0;
  burst_start = now_us();
  for (long i = 0; i < burst_calls;) {
    size_t size = 0;
    for (long j = 0; j < per_chunk && i < burst_calls; ++j, ++i) {
      char meta[64] = "";
      if (burst_tokens) snprintf(meta, sizeof meta, ",\"_meta\":{\"progressToken\":%ld}", i + 2);
      int len = snprintf(line, sizeof line,
                         "{\"jsonrpc\":\"2.0\",\"id\":%ld,\"method\":\"tools/call\",\"params\":"
                         "{\"name\":\"notify\",\"arguments\":{\"title\":\"burst %ld\"}%s}}\n",
                         i + 2, i, meta);
      memcpy(chunk + size, line, (size_t)len);
      size += (size_t)len;
    }
    write_all(burst_fd, chunk, size);
    if (k < burst_amid) send_ping(k++);
  }
  /* Then a ping every 20 ms while the calls wait on the app. */
  while (!atomic_load(&all_answered) && k < kMaxPings) {
    usleep(20000);
    send_ping(k++);
  }
  return NULL;
}

static struct status_figures peak;
static pid_t sampled_pid;

static void* sampler(void* arg) {
  (void)arg;
  while (!atomic_load(&stop_sampler)) {
    struct status_figures s;
    if (read_status(sampled_pid, &s)) {
      if (s.vm_hwm_kib > peak.vm_hwm_kib) peak.vm_hwm_kib = s.vm_hwm_kib;
      if (s.vm_rss_kib > peak.vm_rss_kib) peak.vm_rss_kib = s.vm_rss_kib;
      if (s.threads > peak.threads) peak.threads = s.threads;
    }
    usleep(2000);
  }
  return NULL;
}

static int mode_burst(long calls, char** argv) {
  burst_calls = calls;
  const char* tokens = getenv("MCP_DRIVER_TOKENS");
  burst_tokens = tokens != NULL && strcmp(tokens, "1") == 0;
  burst_amid = 20;
  struct child c = spawn(argv);
  struct reader r;
  reader_init(&r, c.out);
  if (initialize(&c, &r, now_us()) < 0) {
    fprintf(stderr, "mcp_driver: no initialize answer\n");
    return 1;
  }
  write_all(c.in, kInitialized, sizeof kInitialized - 1);
  struct status_figures after_init;
  read_status(c.pid, &after_init);
  burst_fd = c.in;
  sampled_pid = c.pid;
  pthread_t writer, sample;
  if (pthread_create(&sample, NULL, sampler, NULL) != 0) die("pthread_create");
  if (pthread_create(&writer, NULL, burst_writer, NULL) != 0) die("pthread_create");

  char* calls_seen = calloc((size_t)calls, 1);
  long answered = 0, errors = 0, duplicates = 0, progress_lines = 0;
  double last_answer = 0;
  char* line;
  while (answered < calls && (line = next_line(&r)) != NULL) {
    if (strstr(line, "\"notifications/progress\"") != NULL) ++progress_lines;
    long id = response_id(line);
    if (id >= kPingBase && id < kPingBase + kMaxPings) {
      ping_latency[id - kPingBase] = now_us() - ping_sent[id - kPingBase];
    } else if (id >= 2 && id < calls + 2) {
      if (calls_seen[id - 2]) ++duplicates;
      calls_seen[id - 2] = 1;
      ++answered;
      if (strstr(line, "\"isError\":true") != NULL || strstr(line, "\"error\":") != NULL) ++errors;
      last_answer = now_us();
    }
  }
  atomic_store(&all_answered, 1);
  pthread_join(writer, NULL);
  /* Answers to the last pings may still be on their way. */
  int written = atomic_load(&pings_written);
  for (;;) {
    int missing = 0;
    for (int k = 0; k < written; ++k) missing += ping_latency[k] == 0;
    if (missing == 0) break;
    struct pollfd p = {r.fd, POLLIN, 0};
    if (r.start == r.end && poll(&p, 1, 2000) <= 0) break;
    if ((line = next_line(&r)) == NULL) break;
    long id = response_id(line);
    if (id >= kPingBase && id < kPingBase + written) {
      ping_latency[id - kPingBase] = now_us() - ping_sent[id - kPingBase];
    }
  }
  double all_ms = (last_answer - burst_start) / 1e3;

  struct status_figures at100 = {-1, -1, -1}, at500 = {-1, -1, -1};
  double until_100ms = last_answer + 100000 - now_us();
  if (until_100ms > 0) usleep((useconds_t)until_100ms);
  read_status(c.pid, &at100);
  usleep(400000);
  read_status(c.pid, &at500);
  atomic_store(&stop_sampler, 1);
  pthread_join(sample, NULL);
  struct status_figures final = {-1, -1, -1};
  read_status(c.pid, &final);
  double cpu = cpu_ms(c.pid, 0), main_cpu = cpu_ms(c.pid, 1);
  int exit_status = finish(&c, 10000);

  double amid[kMaxPings], wait[kMaxPings];
  int n_amid = 0, n_wait = 0, lost = 0;
  for (int k = 0; k < written; ++k) {
    if (ping_latency[k] == 0) {
      ++lost;
    } else if (k < burst_amid) {
      amid[n_amid++] = ping_latency[k];
    } else {
      wait[n_wait++] = ping_latency[k];
    }
  }
  printf(
      "{\"mode\":\"burst\",\"calls\":%ld,\"answered\":%ld,\"error_answers\":%ld,"
      "\"duplicates\":%ld,\"progress_lines\":%ld,\"all_answered_ms\":%.1f,",
      calls, answered, errors, duplicates, progress_lines, all_ms);
  print_stats("ping_amid_burst_ms", amid, n_amid, 1e-3);
  printf(",");
  print_stats("ping_during_wait_ms", wait, n_wait, 1e-3);
  printf(
      ",\"pings_lost\":%d,\"rss_after_init_kib\":%ld,\"peak_hwm_kib\":%ld,"
      "\"peak_threads\":%ld,\"threads_100ms_after\":%ld,\"threads_500ms_after\":%ld,"
      "\"rss_500ms_after_kib\":%ld,\"cpu_ms\":%.0f,\"main_thread_cpu_ms\":%.0f,\"exit\":%d}\n",
      lost, after_init.vm_rss_kib,
      final.vm_hwm_kib > peak.vm_hwm_kib ? final.vm_hwm_kib : peak.vm_hwm_kib, peak.threads,
      at100.threads, at500.threads, at500.vm_rss_kib, cpu, main_cpu, exit_status);
  return answered == calls ? 0 : 1;
}

static int mode_rss(int runs, char** argv) {
  double* rss = calloc((size_t)runs, sizeof *rss);
  double* hwm = calloc((size_t)runs, sizeof *hwm);
  int bad_exits = 0, hwm_runs = 0;
  for (int i = 0; i < runs; ++i) {
    pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, 1);
      /* Stopped at exec and again at exit, where its own VmHWM can still be read. */
      ptrace(PTRACE_TRACEME, 0, NULL, NULL);
      execvp(argv[0], argv);
      _exit(127);
    }
    int status;
    struct rusage usage;
    for (;;) {
      if (wait4(pid, &status, 0, &usage) != pid) die("wait4");
      if (WIFEXITED(status) || WIFSIGNALED(status)) break;
      if (WIFSTOPPED(status)) {
        int event = status >> 16;
        if (event == PTRACE_EVENT_EXIT) {
          struct status_figures s;
          if (read_status(pid, &s)) hwm[hwm_runs++] = (double)s.vm_hwm_kib;
        } else if (WSTOPSIG(status) == SIGTRAP && event == 0) {
          ptrace(PTRACE_SETOPTIONS, pid, NULL, (void*)PTRACE_O_TRACEEXIT);
        }
        int deliver = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
        ptrace(PTRACE_CONT, pid, NULL, (void*)(intptr_t)deliver);
      }
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++bad_exits;
    rss[i] = (double)usage.ru_maxrss;
  }
  printf("{\"mode\":\"rss\",\"runs\":%d,\"nonzero_exits\":%d,", runs, bad_exits);
  print_stats("vmhwm_at_exit_kib", hwm, hwm_runs, 1.0);
  printf(",");
  print_stats("ru_maxrss_kib", rss, runs, 1.0);
  printf("}\n");
  return bad_exits == 0 ? 0 : 1;
}

static void usage(void) {
  fprintf(stderr,
          "usage: mcp_driver init RUNS -- CMD...\n"
          "       mcp_driver pings N REPEAT -- CMD...\n"
          "       mcp_driver burst CALLS -- CMD...\n"
          "       mcp_driver pingpong N -- CMD...\n"
          "       mcp_driver lists N -- CMD...\n"
          "       mcp_driver rss RUNS -- CMD...\n");
  exit(2);
}

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  int dashes = 0;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--") == 0) {
      dashes = i;
      break;
    }
  }
  if (argc < 3 || dashes == 0 || dashes + 1 >= argc) usage();
  char** command = argv + dashes + 1;
  const char* mode = argv[1];
  if (strcmp(mode, "init") == 0 && dashes == 3) return mode_init(atoi(argv[2]), command);
  if (strcmp(mode, "pings") == 0 && dashes == 4) {
    return mode_pings(atol(argv[2]), atoi(argv[3]), command);
  }
  if (strcmp(mode, "burst") == 0 && dashes == 3) return mode_burst(atol(argv[2]), command);
  if (strcmp(mode, "pingpong") == 0 && dashes == 3) {
    return round_trips(mode, "ping", atol(argv[2]), command);
  }
  if (strcmp(mode, "lists") == 0 && dashes == 3) {
    return round_trips(mode, "tools/list", atol(argv[2]), command);
  }
  if (strcmp(mode, "rss") == 0 && dashes == 3) return mode_rss(atoi(argv[2]), command);
  usage();
  return 2;
}
