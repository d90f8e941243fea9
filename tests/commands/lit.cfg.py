# lit configuration of the command tests: every .test file under this folder
# (Inputs/ and tools/ excluded) runs with zuv-cli, FileCheck, not, count,
# split-file, yaml2obj and capnp on PATH.
import os

import lit.formats

config.name = "zuv-cli"
config.test_format = lit.formats.ShTest(execute_external=True)
config.suffixes = [".test"]
config.excludes = ["Inputs", "tools"]
config.test_source_root = os.path.dirname(__file__)
config.test_exec_root = os.path.join(config.zuv_bin_dir, "tests", "commands")

path = os.pathsep.join([config.zuv_bin_dir, config.llvm_bin_dir, os.path.dirname(config.capnp),
                        os.path.join(config.test_source_root, "tools"),
                        config.environment.get("PATH", os.environ.get("PATH", ""))])
config.environment["PATH"] = path
# Tests see a fixed environment: no filter or format of the user's, and no
# .env from the build machine's folders.
for name in ["ZUV_LOG", "ZUV_LOG_FORMAT", "QANDOR_SDK_ENABLED", "ZUV_KERNEL_CACHE"]:
    config.environment.pop(name, None)
for name in ["ASAN_OPTIONS", "UBSAN_OPTIONS", "HOME", "TMPDIR"]:
    if name in os.environ:
        config.environment[name] = os.environ[name]

# limit-memory and limit-cpu (tools/) run a command under an address-space
# limit (none in sanitizer builds) and a processor-time limit (ten times as
# long in sanitizer builds).
config.environment["ZUV_TEST_SANITIZED"] = "1" if config.zuv_sanitized else "0"

config.substitutions.append(("%zuv_source", config.zuv_source_dir))
config.substitutions.append(("%zuv_build", config.zuv_bin_dir))
config.substitutions.append(("%cmake", config.cmake))
# Made from the program's help at build time (packaging/).
config.substitutions.append(("%zuv_man_page", config.zuv_man_page))
config.substitutions.append(("%zuv_bash_completion", config.zuv_bash_completion))
config.substitutions.append(("%sample_package", os.path.join(config.zuv_bin_dir, "tools", "zuv-sample-package")))
config.substitutions.append(("%inputs", os.path.join(config.zuv_source_dir, "tests", "inputs")))
