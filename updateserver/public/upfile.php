<?php
// The update server: takes the tool's information block and answers with an
// update package. Deploy this folder as the document root; see README.md.

declare(strict_types=1);

// The folders this script may open, when the host names them (the shipped
// PHP-FPM pool does). Set here, at run time, rather than as the pool's
// open_basedir: PHP turns its realpath cache off for an open_basedir set at
// startup, and then resolves every path of every file function from the
// root again, twice, which costs more than the rest of the request. Once
// set, no code of the request can widen it.
const OPEN_BASEDIR_ENVIRONMENT = 'STICK_OPEN_BASEDIR';
confine_files((string)getenv(OPEN_BASEDIR_ENVIRONMENT));

require_once __DIR__ . '/../lib/update.php';
require_once __DIR__ . '/../lib/upload.php';

const UPDATE_PATH = '/upfile.php';
// Set by a web server that sends the published reply files itself (the
// shipped nginx site): the URI prefix of its internal location for them.
const REPLY_LOCATION_PARAMETER = 'STICK_REPLY_LOCATION';

// A warning printed into the reply would corrupt the binary body.
ini_set('display_errors', '0');
set_error_handler(static function (int $level, string $text, string $file, int $line): bool {
    throw new ErrorException($text, 0, $level, $file, $line);
});
header_remove('X-Powered-By');

handle_request(client_address());

function confine_files(string $folders): void
{
    if ($folders !== '' && ini_set('open_basedir', $folders) === false) {
        error_log("cannot confine the script to $folders");
        http_response_code(500);
        header('Content-Length: 0');
        exit;
    }
}

function handle_request(string $client): void
{
    try {
        $outcome = request_outcome();
    } catch (Throwable $e) {
        $outcome = failure_outcome(null, $e);
    }
    // Logged before the reply leaves, so that a client that has its answer
    // finds the line in the log.
    log_request($client, $outcome['device'], $outcome['offered'], $outcome['answer']);
    if ($outcome['reply'] === null) {
        send_status($outcome['status']);
    } else {
        send_reply($outcome['reply']);
    }
}

// ['status', 'reply' (null for none), 'device', 'offered', 'answer'].
function request_outcome(): array
{
    $upload = request_problem() ?? read_upload();
    if (!isset($upload['block'])) {
        return ['status' => $upload['status'], 'reply' => null, 'device' => null, 'offered' => null,
            'answer' => "rejected {$upload['status']} ({$upload['why']})"];
    }
    $device = read_block($upload['block']);
    try {
        $answer = choose_answer($device, open_catalog(catalog_folder()));
        $answer['reply'] = reply_to_send($answer['reply']);
    } catch (CatalogError | PackageError $e) {
        return failure_outcome($device, $e);
    }
    return ['status' => 200, 'device' => $device] + $answer;
}

// A published reply file goes to the web server when it sends such files
// itself; otherwise it is read here, whole, and checked for its length.
function reply_to_send(array $reply): array
{
    if (!isset($reply['file']) || reply_location() !== null) {
        return $reply;
    }
    $body = file_get_contents($reply['file']);
    if ($body === false || strlen($body) !== $reply['length']) {
        throw new CatalogError("{$reply['file']} does not match the catalog's index; publish the catalog again");
    }
    return ['body' => $body];
}

function reply_location(): ?string
{
    $location = $_SERVER[REPLY_LOCATION_PARAMETER] ?? '';
    return is_string($location) && $location !== '' ? $location : null;
}

function failure_outcome(?array $device, Throwable $e): array
{
    return ['status' => 500, 'reply' => null, 'device' => $device, 'offered' => null,
        'answer' => 'error 500 (' . log_text($e->getMessage(), 400) . ')'];
}

// ['status' => n, 'why' => text] when the request is not a POST to the
// update path, else null.
function request_problem(): ?array
{
    $method = $_SERVER['REQUEST_METHOD'] ?? '';
    if ($method !== 'POST') {
        header('Allow: POST');
        return ['status' => 405, 'why' => 'method ' . log_text($method)];
    }
    $path = explode('?', $_SERVER['REQUEST_URI'] ?? '', 2)[0];
    if ($path !== UPDATE_PATH) {
        return ['status' => 404, 'why' => 'path ' . log_text($path)];
    }
    return null;
}

function send_status(int $status): void
{
    http_response_code($status);
    header('Content-Length: 0');
}

// The web server sends a reply file itself, with its length: no byte of it
// passes through here.
function send_reply(array $reply): void
{
    header('Content-Type: application/octet-stream');
    if (isset($reply['file'])) {
        header('X-Accel-Redirect: ' . reply_location() . basename($reply['file']));
        return;
    }
    header('Content-Length: ' . strlen($reply['body']));
    echo $reply['body'];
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
