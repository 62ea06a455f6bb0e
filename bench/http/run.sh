#!/usr/bin/env bash
# HTTP input benchmark: serves a generated file (256 MiB by default) from a
# local nginx on 127.0.0.1 and reads it through TDownloadStream behind the
# 64 KiB buffered reader, the way the program reads a URL input. Prints, per
# location, the requests per MiB (from nginx's access log) and MB/s, and
# checks the CRC-32 of what was read against the file.
#
#   bench/http/run.sh            # 256 MiB
#   SIZE_MIB=64 bench/http/run.sh
#
# When a working build/zarnu exists (or ZARNU=path is given), it also runs
# `zarnu precomp: URL out` (no codecs) and `zarnu decode URL-of-out back`,
# checks that back equals the file, and reports the same figures for both.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
size_mib=${SIZE_MIB:-256}
build=${BUILD_DIR:-$root/build-bench-http}
zarnu=${ZARNU:-$root/build/zarnu}

# Build the tool from the support and HTTP modules alone, so the benchmark
# does not depend on the rest of the tree compiling.
mkdir -p "$build/proj"
cat >"$build/proj/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.20)
project(zarnu_http_bench LANGUAGES C CXX)
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(PROJECT_SOURCE_DIR $root)
include($root/cmake/Warnings.cmake)
include($root/cmake/Dependencies.cmake)
add_subdirectory($root/src/support support)
add_subdirectory($root/src/http http)
add_subdirectory($root/bench/http bench_http)
EOF
cmake -S "$build/proj" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target http_read_bench -j"$(nproc)" >/dev/null
tool=$(find "$build" -name http_read_bench -type f -perm -u+x | head -1)

work=$(mktemp -d "${TMPDIR:-/tmp}/zarnu-http-bench-XXXXXX")
chmod 755 "$work"
nginx_pid=
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
http_port=$(free_port)
https_port=$(free_port)
mkdir -p "$work/www" "$work/tmp" "$work/logs"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=IP:127.0.0.1,DNS:localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1
head -c $((size_mib * 1048576)) /dev/urandom >"$work/www/file.bin"
expected_crc=$(python3 -c 'import sys, zlib
c = 0
with open(sys.argv[1], "rb") as f:
    while True:
        b = f.read(1 << 20)
        if not b: break
        c = zlib.crc32(b, c)
print("%08x" % c)' "$work/www/file.bin")

cat >"$work/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/logs/error.log warn;
events { worker_connections 128; }
http {
  default_type application/octet-stream;
  log_format bench '\$connection \$request \$status "\$http_range" \$body_bytes_sent';
  access_log $work/logs/access.log bench;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  keepalive_requests 100000;
  sendfile on;
  server {
    listen 127.0.0.1:$http_port;
    listen 127.0.0.1:$https_port ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    root $work/www;
    location /noranges/ { alias $work/www/; max_ranges 0; }
  }
}
EOF
/usr/sbin/nginx -p "$work" -c "$work/nginx.conf" -e "$work/logs/error.log" &
nginx_pid=$!
for _ in $(seq 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$http_port") 2>/dev/null; then break; fi
  sleep 0.05
done
export CURL_CA_BUNDLE=$work/cert.pem SSL_CERT_FILE=$work/cert.pem
export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost

requests() { grep -c . "$work/logs/access.log" || true; }

printf '%-34s %10s %12s %8s %s\n' "what" "requests" "req/MiB" "MB/s" "bytes"
measure() {
  local label=$1 url=$2
  : >"$work/logs/access.log"
  local out
  out=$("$tool" "$url")
  read -r bytes crc seconds mbs <<<"$out"
  if [ "$crc" != "$expected_crc" ] || [ "$bytes" != $((size_mib * 1048576)) ]; then
    echo "MISMATCH for $label: $out (expected crc $expected_crc)" >&2
    exit 1
  fi
  sleep 0.1  # the last request is logged when it completes
  local n
  n=$(requests)
  printf '%-34s %10s %12s %8s %s\n' "$label" "$n" \
    "$(python3 -c "print('%.3f' % ($n / $size_mib))")" "$mbs" "$bytes"
}

measure "stream http (ranges)" "http://127.0.0.1:$http_port/file.bin"
measure "stream https (ranges)" "https://127.0.0.1:$https_port/file.bin"
measure "stream http (server ignores Range)" "http://127.0.0.1:$http_port/noranges/file.bin"

mbs_since() {
  python3 -c "import sys, time; print('%.1f' % ($size_mib * 1.048576 / (time.time() - float(sys.argv[1]))))" "$1"
}
if [ -x "$zarnu" ]; then
  # precomp with a URL input (no codecs), then decode with a URL input.
  : >"$work/logs/access.log"
  start=$(date +%s.%N)
  if "$zarnu" precomp: "http://127.0.0.1:$http_port/file.bin" "$work/www/out.zrn" 2>"$work/zarnu.err"; then
    mbs=$(mbs_since "$start")
    sleep 0.1
    n=$(requests)
    printf '%-34s %10s %12s %8s %s\n' "zarnu precomp: URL out" "$n" \
      "$(python3 -c "print('%.3f' % ($n / $size_mib))")" "$mbs" "$(stat -c %s "$work/www/out.zrn")"
    : >"$work/logs/access.log"
    start=$(date +%s.%N)
    "$zarnu" decode "http://127.0.0.1:$http_port/out.zrn" "$work/back" 2>>"$work/zarnu.err"
    mbs=$(mbs_since "$start")
    sleep 0.1
    n=$(requests)
    cmp "$work/www/file.bin" "$work/back"
    printf '%-34s %10s %12s %8s %s\n' "zarnu decode URL back" "$n" \
      "$(python3 -c "print('%.3f' % ($n / $size_mib))")" "$mbs" "$(stat -c %s "$work/back")"
  else
    echo "zarnu run skipped: $(tail -1 "$work/zarnu.err")"
  fi
else
  echo "zarnu run skipped: no executable at $zarnu"
fi
