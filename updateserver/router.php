<?php
// Router for PHP's built-in server: every request goes to upfile.php, which
// answers other paths with an empty 404 instead of the built-in HTML page.
require __DIR__ . '/public/upfile.php';
