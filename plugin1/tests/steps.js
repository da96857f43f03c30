// The page's part of a run in steps with another page (run_two_hosts.sh):
// Steps.run([[name, fn], ...]) waits for the driver's "go" on the standard
// input before each step, runs it and ends it with the line the driver
// waits for.  A step that throws is a failed check; the page goes on with
// its next step.  After the last step the page waits for its input to end
// and then finishes (T.finishWhenDone, testlib.js).  Each step's work is
// done when its function returns: the other page starts on the token then.
var Steps = {
    run: function (steps) {
        var i = 0;
        for (; i < steps.length; ++i) {
            var word = pagehost.readLine();
            if (word !== 'go') {
                T.ok(false, 'the driver said ' + JSON.stringify(word) + ' before step "' + steps[i][0] + '"');
                break;
            }
            try {
                steps[i][1]();
            } catch (e) {
                T.ok(false, 'step "' + steps[i][0] + '" threw ' + e.message);
            }
            console.log('-- step done --');
        }
        if (i === steps.length) {
            var after = pagehost.readLine();
            T.eq(after, null, 'no step after "' + steps[steps.length - 1][0] + '"');
        }
        T.finishWhenDone();
    }
};
