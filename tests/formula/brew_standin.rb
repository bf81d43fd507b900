# Carries out Formula/kavo.rb's install and test steps the way Homebrew would, on a machine
# without Homebrew: a stand-in for the few parts of the formula language the formula uses,
# then the formula file itself is loaded and run.
#
#   ruby tests/formula/brew_standin.rb FORMULA SOURCE_ARCHIVE SCRATCH
#
# SOURCE_ARCHIVE stands for the download: its name must be the last part of the formula's url
# and its SHA-256 the formula's sha256, as Homebrew checks before it builds. The install goes
# into SCRATCH/keg, and every file in it is checked against what `cmake --install` of the same
# build puts in SCRATCH/cmake-install (the bash completion moved where Homebrew keeps them).
# Then the formula's test block runs. Any failure exits with status 1 and says what failed.

require "digest"
require "fileutils"
require "json"
require "open3"
require "pathname"
require "socket"

class FormulaStandinError < StandardError; end

def check(condition, message)
  raise FormulaStandinError, message unless condition
end

# Homebrew's Pathname#install: moves each file into the folder, making it when needed.
class Pathname
  def install(*sources)
    mkpath
    sources.flatten.each do |source|
      source = Pathname(source)
      check(source.exist?, "install: #{source} does not exist")
      FileUtils.mv(source, self / source.basename)
    end
  end
end

# Another formula as `Formula["name"]` gives it: here only its opt_lib, the folder of this
# machine's lib<name>.a, as the C compiler finds it.
class InstalledDependency
  def initialize(name)
    @name = name
  end

  def opt_lib
    found, status = Open3.capture2("cc", "-print-file-name=lib#{@name}.a")
    found = found.strip
    check(status.success? && found.start_with?("/"), "Formula[#{@name.inspect}]: no lib#{@name}.a on this machine")
    Pathname(found).dirname
  end
end

class Formula
  class << self
    attr_reader :url_value, :sha256_value, :dependencies, :test_block

    def [](name) = InstalledDependency.new(name)

    def inherited(subclass)
      super
      (@formulae ||= []) << subclass
    end

    def formulae = @formulae || []

    def desc(_text) = nil
    def homepage(_url) = nil
    def license(_expression) = nil
    def head(_url, **_options) = nil
    def url(value, **_options) = (@url_value = value)
    def sha256(value) = (@sha256_value = value)

    # The stand-in runs on Linux, where Homebrew skips what a formula asks for on macOS only.
    def on_macos(&_block) = nil

    def depends_on(requirement)
      @dependencies ||= []
      if requirement.is_a?(Hash)
        requirement.each { |name, kind| @dependencies << [name, kind] }
      else
        @dependencies << [requirement, :run]
      end
    end

    def test(&block)
      @test_block = block
    end
  end

  attr_reader :prefix, :testpath, :buildpath, :log

  def initialize(prefix:, buildpath:, log:)
    @prefix = Pathname(prefix)
    @buildpath = Pathname(buildpath)
    @log = log
  end

  def bin = prefix / "bin"
  def share = prefix / "share"
  def etc = prefix / "etc"
  def man = share / "man"
  def man1 = man / "man1"
  def doc = share / "doc/kavo"
  def bash_completion = prefix / "etc/bash_completion.d"
  def zsh_completion = share / "zsh/site-functions"
  def fish_completion = share / "fish/vendor_completions.d"

  # The arguments Homebrew gives every CMake build, those that matter off a Mac.
  def std_cmake_args
    %W[
      -DCMAKE_INSTALL_PREFIX=#{prefix}
      -DCMAKE_INSTALL_LIBDIR=lib
      -DCMAKE_BUILD_TYPE=Release
      -DCMAKE_FIND_FRAMEWORK=LAST
      -DCMAKE_VERBOSE_MAKEFILE=ON
      -Wno-dev
      -DBUILD_TESTING=OFF
    ]
  end

  def system(*args)
    output, status = Open3.capture2e(*args.map(&:to_s))
    File.write(log, "$ #{args.join(" ")}\n#{output}", mode: "a")
    check(status.success?, "failed (#{status.exitstatus}): #{args.join(" ")}\n#{output.lines.last(30).join}")
  end

  def free_port
    server = TCPServer.new("127.0.0.1", 0)
    server.addr[1]
  ensure
    server&.close
  end

  def shell_output(command, result = 0)
    output, status = Open3.capture2(command)
    assert_equal result, status.exitstatus, "exit status of #{command}"
    output
  end

  def pipe_output(command, input = nil, result = nil)
    output, status = Open3.capture2(command, stdin_data: input.to_s)
    assert_equal result, status.exitstatus, "exit status of #{command}" unless result.nil?
    output
  end

  def assert_equal(expected, actual, message = nil)
    check(expected == actual, "#{message || "assert_equal"}: expected #{expected.inspect}, got #{actual.inspect}")
  end

  def assert_match(pattern, text)
    matched = pattern.is_a?(Regexp) ? pattern.match?(text) : text.include?(pattern)
    check(matched, "assert_match: #{pattern.inspect} not in #{text.inspect}")
  end

  def run_test(path)
    @testpath = Pathname(path)
    saved_home = ENV["HOME"]
    ENV["HOME"] = path.to_s
    Dir.chdir(path) { instance_exec(&self.class.test_block) }
  ensure
    ENV["HOME"] = saved_home
  end
end

# The system's own libraries, which no formula declares.
SYSTEM_LIBRARIES = /\A(libc|libm|libstdc\+\+|libgcc_s|libpthread|libdl|librt|ld-linux[-\w]*)\.so/

# What `brew linkage` would find wrong: a dependency declared for run time that the program does
# not link, one declared for the build only that it does link, or a library it links that is
# declared not at all.
def check_linkage(program, dependencies, log)
  output, status = Open3.capture2e("readelf", "-d", program.to_s)
  check(status.success?, "readelf -d #{program} failed:\n#{output}")
  File.write(log, "$ readelf -d #{program}\n#{output}", mode: "a")
  needed = output.scan(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/).flatten
  dependencies.each do |name, kind|
    linked = needed.any? { |library| library.start_with?("lib#{name}.so") }
    if kind == :run
      check(linked, "#{name} is declared for run time, but #{program.basename} does not link it")
    else
      check(!linked, "#{program.basename} links #{name}, which is declared for the build only")
    end
  end
  undeclared = needed.reject do |library|
    SYSTEM_LIBRARIES.match?(library) ||
      dependencies.any? { |name, kind| kind == :run && library.start_with?("lib#{name}.so") }
  end
  check(undeclared.empty?, "#{program.basename} links #{undeclared.join(", ")}, which the formula does not declare")
end

# Every file under a folder, by its path relative to it.
def files_under(folder)
  Dir.glob("**/*", File::FNM_DOTMATCH, base: folder).reject { |path| File.directory?(File.join(folder, path)) }.sort
end

def run(formula_file, archive, scratch)
  scratch = Pathname(scratch)
  FileUtils.rm_rf(scratch)
  scratch.mkpath
  log = (scratch / "build.log").to_s

  load File.expand_path(formula_file)
  check(Formula.formulae.size == 1, "#{formula_file} defines #{Formula.formulae.size} formulae, not one")
  klass = Formula.formulae.first

  # What Homebrew checks of the download.
  check(File.basename(klass.url_value) == File.basename(archive),
        "the formula's url names #{File.basename(klass.url_value)}, not #{File.basename(archive)}")
  actual = Digest::SHA256.file(archive).hexdigest
  check(klass.sha256_value == actual, "the formula's sha256 is #{klass.sha256_value}, the archive's #{actual}")
  check(klass.dependencies.include?(["cmake", :build]), "the formula does not depend on cmake for its build")
  check(klass.dependencies.any? { |name, _| name == "utf8proc" }, "the formula does not depend on utf8proc")

  # Homebrew unpacks the archive and builds in its one top folder.
  unpacked = scratch / "src"
  unpacked.mkpath
  Formula.new(prefix: scratch, buildpath: scratch, log: log).system("tar", "-xzf", archive, "-C", unpacked)
  tops = unpacked.children
  check(tops.size == 1 && tops.first.directory?, "the source archive does not hold one folder")
  keg = scratch / "keg"
  formula = klass.new(prefix: keg, buildpath: tops.first, log: log)
  Dir.chdir(tops.first) { formula.install }
  # Homebrew's cleaner takes out the folders an install left empty.
  Dir.glob("**/", base: keg).sort_by { |path| -path.length }.each do |path|
    folder = keg / path
    folder.rmdir if folder.empty?
  end

  # The same build, installed by CMake alone: the formula must give the same files, with the
  # bash completion where Homebrew keeps them.
  reference = scratch / "cmake-install"
  formula.system("cmake", "--install", tops.first / "build", "--prefix", reference)
  expected = files_under(reference).to_h do |path|
    [path.sub(%r{\Ashare/bash-completion/completions/}, "etc/bash_completion.d/"), path]
  end
  installed = files_under(keg)
  check(installed == expected.keys.sort,
        "installed files differ from cmake --install's:\n  installed: #{installed.join(" ")}\n  " \
        "cmake --install: #{expected.keys.sort.join(" ")}")
  expected.each do |in_keg, in_reference|
    check(FileUtils.compare_file(keg / in_keg, reference / in_reference),
          "#{in_keg} differs from cmake --install's #{in_reference}")
  end
  wanted = %w[bin/kavo etc/bash_completion.d/kavo share/doc/kavo/LICENSE share/doc/kavo/README.md
              share/fish/vendor_completions.d/kavo.fish share/man/man1/kavo.1 share/zsh/site-functions/_kavo]
  check(installed == wanted, "installed #{installed.join(" ")}; expected #{wanted.join(" ")}")
  check(File.executable?(keg / "bin/kavo"), "bin/kavo is not executable")
  check_linkage(keg / "bin/kavo", klass.dependencies, log)

  testpath = scratch / "test"
  testpath.mkpath
  formula.run_test(testpath)
  puts "brew_standin: #{klass.name.downcase} installed #{installed.size} files into #{keg} and passed its test"
  installed.each { |path| puts "  #{path}" }
end

if ARGV.size != 3
  warn "usage: ruby brew_standin.rb FORMULA SOURCE_ARCHIVE SCRATCH"
  exit 2
end
begin
  run(*ARGV)
rescue FormulaStandinError => e
  warn "brew_standin: #{e.message}"
  exit 1
end
