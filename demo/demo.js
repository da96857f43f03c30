// The demo pages' step runner: runs the steps in order and prints one line
// per step,
//     ok    what was done
//     FAIL: step -- what went wrong
// stops at the first failure and ends with "N passed, N failed".
//
// A step is either synchronous (its function returns the line to print) or
// queued: its function starts a plug-in call with both callbacks, success
// and error, so the plug-in runs it on its worker thread; the success
// callback's value goes to `describe`, which returns the line.
var demo = (function () {
    var steps = [], passed = 0, failed = 0, finish = null;

    // The plug-in reports a failure as a decimal error code: the message of
    // the script error (synchronous call) or the error callback's first
    // argument (queued call, with the plug-in's text).  Its name is the
    // plug-in's own, from plugin.errorCodes.
    function codeText(code) {
        var codes = plugin.errorCodes, names = Object.keys(codes);
        for (var i = 0; i < names.length; ++i)
            if (codes[names[i]] === Number(code))
                return 'plug-in error code ' + code + ' (' + names[i] + ')';
        return 'plug-in error code ' + code;
    }
    function errorText(e) {
        var message = e && e.message !== undefined ? e.message : String(e);
        return /^[0-9]+$/.test(message) ? codeText(message) : message;
    }
    function pass(line) {
        ++passed;
        console.log('ok    ' + line);
    }
    function fail(name, why) {
        ++failed;
        console.log('FAIL: ' + name + ' -- ' + why);
    }
    function next() {
        if (failed > 0 || steps.length === 0) {
            if (failed === 0 && finish)
                finish();
            pagehost.done(passed, failed);
            return;
        }
        var step = steps.shift();
        if (!step.start) {
            try {
                pass(step.run());
            } catch (e) {
                fail(step.name, errorText(e));
            }
            setTimeout(next, 0);
            return;
        }
        var settled = false;
        function once(fn) {
            return function () {
                if (settled)
                    return;
                settled = true;
                fn.apply(null, arguments);
                next();
            };
        }
        try {
            step.start(once(function (value) {
                try {
                    pass(step.describe(value));
                } catch (e) {
                    fail(step.name, errorText(e));
                }
            }), once(function (code, message) {
                fail(step.name, codeText(code) + ': ' + message);
            }));
        } catch (e) {
            once(function () { fail(step.name, errorText(e)); })();
        }
    }
    return {
        step: function (name, run) { steps.push({name: name, run: run}); },
        queued: function (name, start, describe) {
            steps.push({name: name, start: start, describe: describe});
        },
        // Fails the running step with `what` unless `condition` holds.
        check: function (condition, what) {
            if (!condition)
                throw new Error(what);
        },
        // `atEnd` runs after the last step when every step passed.
        run: function (atEnd) {
            finish = atEnd || null;
            next();
        },

        // Helpers for the lines.
        algorithmName: function (value) {
            return {1: 'GOST R 34.10-2001', 2: 'GOST R 34.10-2012-256', 4: 'GOST R 34.10-2012-512',
                    8: 'RSA'}[value] || 'algorithm ' + value;
        },
        deviceTypeName: function (value) {
            return {0: 'unknown', 1: 'Zentova QOR', 2: 'Zentova VIX', 3: 'Zentova Keypod 2',
                    4: 'Zentova QOR SC'}[value] || 'type ' + value;
        },
        // A key id or handle cut to its first four bytes.
        shortId: function (hex) { return hex.length > 11 ? hex.substring(0, 11) + '...' : hex; },
        // "CN=Demo User, O=..." from the plug-in's [{rdn, value}] list.
        names: function (list) {
            var shortNames = {commonName: 'CN', organizationName: 'O', countryName: 'C',
                              emailAddress: 'E', localityName: 'L', organizationalUnitName: 'OU'};
            var parts = [];
            for (var i = 0; i < list.length; ++i)
                parts.push((shortNames[list[i].rdn] || list[i].rdn) + '=' + list[i].value);
            return parts.join(', ');
        },
        // The number of bytes a Base64 text (with line feeds) stands for.
        base64Bytes: function (text) {
            var clean = text.replace(/[^A-Za-z0-9+\/=]/g, '');
            var padding = (clean.match(/=*$/) || [''])[0].length;
            return clean.length / 4 * 3 - padding;
        },
        // The number of bytes of a ":"-hex text.
        hexBytes: function (hex) { return hex === '' ? 0 : hex.split(':').length; }
    };
})();
