#!/usr/bin/env bash
# Writes the seed corpora fuzz/corpus/<target>/ from the test fixtures and a
# few hand-written requests; run it again when a fixture changes.
set -euo pipefail
cd "$(dirname "$0")/.."
out=fuzz/corpus
rm -rf "$out"
seed() {  # seed TARGET NAME < bytes
  mkdir -p "$out/$1"
  cat > "$out/$1/$2"
}
sample="Resources/sample_data/Sample 1.txt"
kubios=tests/fixtures/kubios

for t in request_reader request_guard; do
  printf 'GET / HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n\r\n' | seed $t get_root
  printf 'GET /set?indur=4%%2C5&outdur=6+s HTTP/1.1\r\nHost: localhost:8000\r\nSec-Fetch-Site: same-origin\r\n\r\n' |
    seed $t get_query
  printf 'POST /batch_upload?rel=a%%2Fb.txt HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nOrigin: http://127.0.0.1:8000\r\nContent-Length: 12\r\n\r\n0.1\r\n0.2\r\n0.3' |
    seed $t post_body
  printf 'GET /stop HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nOrigin: http://evil.example\r\nSec-Fetch-Site: cross-site\r\n\r\n' |
    seed $t cross_site
  printf 'GET / HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nHost: evil.example\r\n\r\n' | seed $t two_hosts
done
printf 'POST /import HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nContent-Length: 999999999\r\n\r\n' | seed request_reader too_long
# The fuzz target sets a head limit of 2,048 bytes: these heads end past it.
{ printf 'GET /start_replay?file=Sample%%201.txt&pad='; head -c 2100 /dev/zero | tr '\0' x
  printf ' HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nSec-Fetch-Site: cross-site\r\n\r\n'; } | seed request_reader head_past_limit
{ printf 'GET /status HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nX-Pad: '; head -c 2100 /dev/zero | tr '\0' y; } |
  seed request_reader head_without_end
printf 'POST /batch_upload?rel=a.txt HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n\r\n100\n200\n' | seed request_reader body_without_length
printf 'POST /import HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n100\n200\n\r\n0\r\n\r\n' |
  seed request_reader chunked_body
printf 'POST /import HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nTransfer-Encoding: gzip\r\n\r\n\037\213' | seed request_reader gzip_body
printf 'POST /import HTTP/1.1\r\nX-Content-Length: 99\r\nContent-Length: 3, 3\r\nHost : x\r\n\r\nabcdef' |
  seed request_reader misleading_lengths
printf 'indur=4%%2C5&outdur=6&name=Sample+1' | seed query settings
printf 'a=%%41%%zz&=x&b' | seed query escapes

head -c 3000 "$sample" | seed recording_text raw_ecg
for f in "$kubios"/*; do seed recording_text "kubios_$(basename "$f")" < "$f"; done
seed recording_text r_peaks < tests/fixtures/sample1_r_peaks.csv
head -c 3000 "$sample" | seed load_recording raw_ecg
for f in "$kubios"/*; do seed load_recording "kubios_$(basename "$f")" < "$f"; done

printf 'marker,sample_index,seconds\r\n1,130,1.000\r\n9,2600,20.000\r\n3,0,0.000\r\n' | seed markers crlf
printf 'marker,sample_index,seconds\n2,13,0.100\nx,1,1\n10,5,0.038\n4,-1,0\n' | seed markers skipped_lines

head -c 2048 Resources/web/report_logo.jpg | seed jpeg_size logo_head

printf '../up/./a\\b:c.txt' | seed names traversal
printf 'Sample 1.txt' | seed names plain
printf 'folder.v2/rec_ECG.txt' | seed names dotted_folder

printf '\026J\303\274rgen M\303\274ller (Z) \342\202\254' | seed report_text accents
printf '\025\303\205ngstr\303\266m_recording_01.txt' | seed report_text long_label
printf '\003a\377b\303' | seed report_text malformed

seed edf_writer r_peaks < tests/fixtures/sample1_r_peaks.csv
seed edf_writer artefacts < tests/fixtures/sample2_artefacts.csv
