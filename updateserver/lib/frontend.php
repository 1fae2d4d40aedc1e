<?php
// How the local front (serve) tells the built-in server who the client is.

declare(strict_types=1);

const FRONT_TOKEN_ENVIRONMENT = 'STICK_FRONT_TOKEN';
const FRONT_CLIENT_HEADER = 'X-Stick-Client';
const FRONT_CLIENT_SERVER_KEY = 'HTTP_X_STICK_CLIENT';

// The client address that the front passed on, or null. The front proves
// itself with a token that only it and the server it started know, so a
// client cannot put a false address into the log.
function front_client(): ?string
{
    $token = getenv(FRONT_TOKEN_ENVIRONMENT);
    $value = $_SERVER[FRONT_CLIENT_SERVER_KEY] ?? null;
    if ($token === false || $token === '' || !is_string($value)) {
        return null;
    }
    $parts = explode(' ', $value, 2);
    if (count($parts) !== 2 || !hash_equals($token, $parts[0])
        || !preg_match('/^[0-9A-Fa-f:.\[\]]{1,64}$/', $parts[1])) {
        return null;
    }
    return $parts[1];
}
