<?php
// The update server: takes the tool's information block and answers with an
// update package. Deploy this folder as the document root; see README.md.

declare(strict_types=1);

require_once __DIR__ . '/../lib/update.php';

const UPDATE_PATH = '/upfile.php';
const UPLOAD_FIELD = 'upfile';

// A warning printed into the reply would corrupt the binary body.
ini_set('display_errors', '0');
set_error_handler(static function (int $level, string $text, string $file, int $line): bool {
    throw new ErrorException($text, 0, $level, $file, $line);
});
header_remove('X-Powered-By');

handle_request(client_address());

function handle_request(string $client): void
{
    try {
        $outcome = request_outcome();
    } catch (Throwable $e) {
        $outcome = failure_outcome(null, $e);
    }
    if ($outcome['package'] === null) {
        send_status($outcome['status']);
    } else {
        send_payload($outcome['package']);
    }
    log_request($client, $outcome['device'], $outcome['offered'], $outcome['answer']);
}

// ['status', 'package' (null for none), 'device', 'offered', 'answer'].
function request_outcome(): array
{
    $rejection = request_problem();
    if ($rejection !== null) {
        [$status, $why] = $rejection;
        return ['status' => $status, 'package' => null, 'device' => null, 'offered' => null,
            'answer' => "rejected $status ($why)"];
    }
    $device = read_block(file_get_contents($_FILES[UPLOAD_FIELD]['tmp_name']));
    try {
        $answer = choose_answer($device, load_catalog(catalog_folder()));
    } catch (CatalogError | PackageError $e) {
        return failure_outcome($device, $e);
    }
    return ['status' => 200, 'device' => $device] + $answer;
}

function failure_outcome(?array $device, Throwable $e): array
{
    return ['status' => 500, 'package' => null, 'device' => $device, 'offered' => null,
        'answer' => 'error 500 (' . log_text($e->getMessage(), 400) . ')'];
}

// [status, reason] when the request is not the tool's upload, else null.
function request_problem(): ?array
{
    $method = $_SERVER['REQUEST_METHOD'] ?? '';
    if ($method !== 'POST') {
        header('Allow: POST');
        return [405, 'method ' . log_text($method)];
    }
    $path = explode('?', $_SERVER['REQUEST_URI'] ?? '', 2)[0];
    if ($path !== UPDATE_PATH) {
        return [404, 'path ' . log_text($path)];
    }
    return upload_problem($_FILES[UPLOAD_FIELD] ?? null);
}

function upload_problem($file): ?array
{
    if (!is_array($file)) {
        return [400, 'no file in the field "' . UPLOAD_FIELD . '"'];
    }
    if (!is_int($file['error'])) {
        return [400, 'more than one file in the field "' . UPLOAD_FIELD . '"'];
    }
    if ($file['error'] !== UPLOAD_ERR_OK) {
        return [400, "upload error {$file['error']}"];
    }
    if ($file['size'] !== BLOCK_LENGTH || !is_uploaded_file($file['tmp_name'])
        || filesize($file['tmp_name']) !== BLOCK_LENGTH) {
        return [400, "a block of {$file['size']} bytes, not " . BLOCK_LENGTH];
    }
    return null;
}

function send_status(int $status): void
{
    http_response_code($status);
    header('Content-Length: 0');
}

function send_payload(string $package): void
{
    $body = PAYLOAD_MARKER . pack('V', strlen($package)) . $package;
    header('Content-Type: application/octet-stream');
    header('Content-Length: ' . strlen($body));
    echo $body;
}

function client_address(): string
{
    $address = $_SERVER['REMOTE_ADDR'] ?? '-';
    $port = $_SERVER['REMOTE_PORT'] ?? null;
    return $port === null ? $address : "$address:$port";
}

// One line per request. Never the block itself: it carries the serial number.
function log_request(string $client, ?array $device, ?array $offered, string $answer): void
{
    error_log(sprintf(
        '%s client=%s hw=%s device=%s offered=%s answer=%s',
        gmdate('Y-m-d\TH:i:s\Z'),
        $client,
        $device === null ? '-' : $device['hardware'],
        $device === null ? '-' : format_version($device['version']),
        $offered === null ? '-' : format_version($offered),
        $answer
    ));
}

// Client-supplied text, made safe for a single log line.
function log_text(string $text, int $limit = 64): string
{
    return preg_replace('/[^\x20-\x7E]/', '?', substr($text, 0, $limit));
}
